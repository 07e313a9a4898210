package require Tk
# The first (and only) command that wish reads itself. wish turns its own
# stdin handler off while a command runs, so once this script waits in
# vwait, the reader below owns stdin.
#
# stdin is non-blocking: a request that has arrived only in part is kept in
# ::qb::partial until the rest comes, and the event loop runs meanwhile.
# Every request that one read brought in whole is run before the reader
# returns, and their replies go out in one flush. A request that enters an
# event loop of its own (a dialog, update) runs the reader nested: nothing
# of a partial request lives outside ::qb::partial, and a request is taken
# off it whole before it runs.
namespace eval ::qb {
  variable closing 0
  variable partial {}
}

# The program's words are UTF-8 and go to the tools as they are. In the C
# or POSIX locale, or with none set, Tcl would name files in iso8859-1: a
# name the chooser lists would come back re-encoded, and a name sent would
# not be found. There names are UTF-8, as current runtimes make them; any
# other locale keeps the encoding Tcl finds for it.
proc ::qb::locale_is_c_or_unset {} {
  foreach name {LC_ALL LC_CTYPE LANG} {
    if {[info exists ::env($name)] && $::env($name) ne {}} {
      return [expr {$::env($name) in {C POSIX}}]
    }
  }
  return 1
}
if {[::qb::locale_is_c_or_unset]} {
  encoding system utf-8
}

proc ::qb::emit {name} {
  puts -nonewline stdout "E $name\n"
  flush stdout
}
proc ::qb::reply {id code result} {
  if {$result eq {}} {
    puts -nonewline stdout "R $id $code 0\n"
    return
  }
  set data [encoding convertto utf-8 $result]
  puts -nonewline stdout "R $id $code [string length $data]\n"
  puts -nonewline stdout $data
}
proc ::qb::readable {} {
  variable partial
  while 1 {
    if {[llength $partial]} {
      lassign $partial id lengths words part
      set partial {}
    } elseif {[gets stdin header] >= 0} {
      set lengths [lassign $header id]
      set words {}
      set part {}
    } else {
      break
    }
    set i 0
    foreach n $lengths {
      if {$n > [string length $part]} {
        append part [read stdin [expr {$n - [string length $part]}]]
        if {[string length $part] < $n} {
          set partial [list $id [lrange $lengths $i end] $words $part]
          break
        }
      }
      lappend words $part
      set part {}
      incr i
    }
    if {[llength $partial]} break
    # Decoded in here: a decoder that refuses a word fails this request
    # alone, and every word of it has been read already.
    set code [catch {
      uplevel #0 [lmap word $words {encoding convertfrom utf-8 $word}]
    } result]
    ::qb::reply $id $code $result
  }
  flush stdout
  if {[eof stdin]} {
    chan event stdin readable {}
    if {!$::qb::closing} { exit 0 }
  }
}
proc ::qb::finish {} {
  set ::qb::closing 1
  after 200 exit
}
proc ::qb::start {} {
  chan configure stdin -translation binary -blocking 0
  chan configure stdout -translation binary -buffering full
  chan event stdin readable ::qb::readable
  wm protocol . WM_DELETE_WINDOW {::qb::emit close}
  ::qb::reply 0 0 ready
  flush stdout
  vwait ::qb::forever
}
::qb::start
