// The same objects from JScript, the other engine the host loads.
var fso = new ActiveXObject("Scripting.FileSystemObject");
var out = fso.CreateTextFile(WScript.Arguments(0), true);
var d = new ActiveXObject("Scripting.Dictionary");
d.Add("a", 10);
d.Add("b", 32);
out.WriteLine("sum: " + (d.Item("a") + d.Item("b")));
var shell = new ActiveXObject("WScript.Shell");
out.WriteLine("word: " + shell.ExpandEnvironmentStrings("%COMPAT_WORD%"));
var words = ["pear", "apple", "fig"].sort();
out.WriteLine("sorted: " + words.join(","));
out.Close();
WScript.Quit(5);
