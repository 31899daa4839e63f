' COM objects a script host creates; each is served by a DLL that COM loads
' through LoadLibraryExW. The results go to the file named by the first
' argument: the host itself reports no script error.
On Error Resume Next
Set fso = CreateObject("Scripting.FileSystemObject")
Set out = fso.CreateTextFile(WScript.Arguments(0), True)
Err.Clear
Set shell = CreateObject("WScript.Shell")
If Err.Number = 0 Then
  out.WriteLine "shell: " & shell.ExpandEnvironmentStrings("%COMPAT_WORD%")
Else
  out.WriteLine "shell: not created, error " & Hex(Err.Number)
End If
Err.Clear
Set d = CreateObject("Scripting.Dictionary")
d.Add "one", 1
d.Add "two", 2
out.WriteLine "dictionary: " & d.Count & " " & d.Item("two")
If Not fso.FolderExists("made-vbs") Then fso.CreateFolder "made-vbs"
Set f = fso.CreateTextFile("made-vbs\data.txt", True)
For i = 1 To 5
  f.WriteLine "row " & i & " " & (i * i)
Next
f.Close
Set f = fso.OpenTextFile("made-vbs\data.txt")
n = 0
Do Until f.AtEndOfStream
  f.ReadLine
  n = n + 1
Loop
f.Close
out.WriteLine "rows: " & n & ", size: " & fso.GetFile("made-vbs\data.txt").Size
out.Close
WScript.Echo "done"
WScript.Quit 3
