#!/usr/bin/env python3
"""The template checker catches what the editor would refuse or show wrong:
each case breaks a copy of policy/ in one way and expects the problem named.

  policy_templates_test.py POLICY_DIR
"""
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import policy_templates  # noqa: E402

POLICY_DIR = None

# (why, file, text replaced, replacement, a part of the expected problem)
MUTATIONS = [
    ("a string the ADMX names is missing", "en-US/qorn.adml",
     '<string id="QornReportRefusals">Report every refused DLL load</string>', "",
     "string QornReportRefusals is not in qorn.adml"),
    ("a string nothing names", "en-US/qorn.adml", "<stringTable>",
     '<stringTable>\n      <string id="Orphan">left over</string>', "string Orphan is referenced by nothing"),
    ("a presentation the ADMX names is missing", "en-US/qorn.adml",
     '<presentation id="QornIniFolder">', '<presentation id="QornIniFolderX">',
     "presentation $(presentation.QornIniFolder) is not in qorn.adml"),
    ("a presentation shows another element", "en-US/qorn.adml",
     'refId="QornBlockedCommon_Names"', 'refId="QornBlockedCommon_Name"',
     "element QornBlockedCommon_Names is not shown by presentation QornBlockedCommon"),
    ("a text shown by a control of another kind", "en-US/qorn.adml",
     '<textBox refId="QornIniFolder_Folder">\n          <label>Folder of qorn.ini:</label>\n        </textBox>',
     '<decimalTextBox refId="QornIniFolder_Folder">Folder</decimalTextBox>',
     "element QornIniFolder_Folder is shown by a <decimalTextBox>"),
    ("an unknown category", "qorn.admx", '<parentCategory ref="QornPlugins" />',
     '<parentCategory ref="QornPlugin" />', "category QornPlugin is no category of the file"),
    ("the schema's order broken", "qorn.admx",
     '<parentCategory ref="QornPlugins" />\n      <supportedOn ref="SUPPORTED_Tolvane6" />',
     '<supportedOn ref="SUPPORTED_Tolvane6" />\n      <parentCategory ref="QornPlugins" />',
     "<parentCategory> comes after <supportedOn>"),
    ("no header", "qorn.admx", '<?xml version="1.0" encoding="utf-8"?>\n', "",
     'does not begin with <?xml version="1.0" encoding="utf-8"?>'),
    ("not well-formed", "qorn.admx", "</policies>", "</policy>", "is not well-formed XML"),
    ("not UTF-8", "en-US/qorn.adml", "Tolvane 6.0 with qorn.dll", "Tolvane 6.0 \xe9",
     "is not UTF-8"),
    ("a value written by two policies", "qorn.admx", 'valueName="Extension"', 'valueName="Common"',
     "value Common is written by another policy too"),
    ("a text without the module's limit", "qorn.admx", 'valueName="qornpath" maxLength="1023"',
     'valueName="qornpath"', "text QornIniFolder_Folder has no maxLength"),
    ("the ADML older than the ADMX requires", "en-US/qorn.adml", 'revision="1.0"', 'revision="0.9"',
     "revision 0.9 is below the 1.0"),
    ("an element outside the namespace", "qorn.admx", "<policies>",
     '<policies xmlns:o="urn:other"><o:note />', "outside the PolicyDefinitions namespace"),
]


class Checker(unittest.TestCase):
    def copy(self):
        folder = Path(tempfile.mkdtemp(prefix="qorn-policy-"))
        self.addCleanup(shutil.rmtree, folder)
        shutil.copytree(POLICY_DIR, folder / "policy")
        return folder / "policy"

    def test_the_shipped_templates_pass(self):
        self.assertEqual(policy_templates.check(Path(POLICY_DIR)), [])

    def test_each_fault_is_named(self):
        for why, name, old, new, expected in MUTATIONS:
            with self.subTest(why):
                folder = self.copy()
                path = folder / name
                text = path.read_bytes().decode("utf-8")
                self.assertIn(old, text, "the mutation's text is not in the file")
                data = text.replace(old, new, 1)
                raw = data.encode("latin-1") if why == "not UTF-8" else data.encode("utf-8")
                path.write_bytes(raw)
                problems = policy_templates.check(folder)
                self.assertTrue(any(expected in p for p in problems), f"{expected!r} not in {problems}")


if __name__ == "__main__":
    POLICY_DIR = sys.argv.pop(1)
    unittest.main(verbosity=1)
