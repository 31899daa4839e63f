' Creates the HTTP request object, served by winhttp.dll; writes whether
' that worked to the file named by the first argument.
On Error Resume Next
Set fso = CreateObject("Scripting.FileSystemObject")
Set out = fso.CreateTextFile(WScript.Arguments(0), True)
Err.Clear
Set http = CreateObject("WinHttp.WinHttpRequest.5.1")
If Err.Number = 0 Then
  http.Open "GET", "http://localhost/", False
  If Err.Number = 0 Then
    out.WriteLine "winhttp: created and opened"
  Else
    out.WriteLine "winhttp: created, open failed " & Hex(Err.Number)
  End If
Else
  out.WriteLine "winhttp: not created, error " & Hex(Err.Number)
End If
out.Close
