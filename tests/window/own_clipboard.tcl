# Owns the CLIPBOARD selection with one text, as another Tk program would,
# until it is ended. Usage: wish own_clipboard.tcl HEX, HEX being the
# text's UTF-8 bytes. Prints "owned" once the text is on offer.
wm withdraw .
set text [encoding convertfrom utf-8 [binary format H* [lindex $argv 0]]]
clipboard clear
clipboard append -- $text
# Sends the claim to the X server before saying so.
update
puts owned
flush stdout
