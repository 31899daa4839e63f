' A COM object of an in-process server registered for the case, then one of
' the system's: the script goes on whatever the first gave. The results go to
' the file named by the first argument.
On Error Resume Next
Set fso = CreateObject("Scripting.FileSystemObject")
Set out = fso.CreateTextFile(WScript.Arguments(0), True)
Err.Clear
Set server = CreateObject("QornCompat.Server")
If Err.Number = 0 Then
  out.WriteLine "server: created"
Else
  out.WriteLine "server: not created, error " & Hex(Err.Number)
End If
Err.Clear
Set d = CreateObject("Scripting.Dictionary")
d.Add "one", 1
d.Add "two", 2
out.WriteLine "dictionary: " & d.Count & " " & d.Item("two")
out.Close
WScript.Quit 3
