#!/usr/bin/env python3
"""The administrative templates in policy/, read with a real XML parser.

  policy_templates.py check POLICY_DIR
      the ADMX and its ADML are well-formed UTF-8 with the header the editor
      expects, follow the PolicyDefinitions schema's structure, and refer to
      each other completely (every string and presentation referenced exists,
      none is left over, every presentation fits its policy's elements)
  policy_templates.py cases POLICY_DIR OUT
      writes OUT, what Group Policy writes into the registry for every policy
      in each of its states, one tab-separated line per fact, for the
      end-to-end cases that run it against the module under Wine:
        policy  NAME  CLASS  DISPLAY NAME  CATEGORY PATH
        write   NAME  STATE  set|delete  KEY  VALUE  TYPE  DATA
        limit   NAME  VALUE  MAXLENGTH
      STATE is enabled or disabled (Not Configured writes nothing); DATA of a
      text element is "{text}", the text an administrator types.
"""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

NS = "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"
HEADER = b'<?xml version="1.0" encoding="utf-8"?>'
BOM = b"\xef\xbb\xbf"

# Child elements each element may hold, in the order the schema's sequences
# demand: (name, at most once?).
ORDER = {
    "policyDefinitions": [("policyNamespaces", True), ("supersededAdm", False),
                          ("resources", True), ("supportedOn", True), ("categories", True),
                          ("policies", True)],
    "policyNamespaces": [("target", True), ("using", False)],
    "supportedOn": [("products", True), ("definitions", True)],
    "definitions": [("definition", False)],
    "categories": [("category", False)],
    "category": [("parentCategory", True), ("seeAlso", False), ("keywords", True)],
    "policies": [("policy", False)],
    "policy": [("parentCategory", True), ("seeAlso", False), ("keywords", True),
               ("supportedOn", True), ("enabledValue", True), ("disabledValue", True),
               ("enabledList", True), ("disabledList", True), ("elements", True)],
    "policyDefinitionResources": [("displayName", True), ("description", True),
                                  ("annotation", False), ("resources", True)],
    "resources": [("stringTable", True), ("presentationTable", True)],
    "stringTable": [("string", False)],
    "presentationTable": [("presentation", False)],
    "textBox": [("label", True), ("defaultValue", True)],
}
REQUIRED_CHILDREN = {"policyDefinitions": ["policyNamespaces", "resources"],
                     "policyNamespaces": ["target"], "policy": ["parentCategory", "supportedOn"],
                     "policyDefinitionResources": ["displayName", "description", "resources"],
                     "textBox": ["label"]}
REQUIRED_ATTRIBUTES = {
    "policyDefinitions": ["revision", "schemaVersion"],
    "policyDefinitionResources": ["revision", "schemaVersion"],
    "target": ["prefix", "namespace"], "resources": [], "definition": ["name", "displayName"],
    "category": ["name", "displayName"], "parentCategory": ["ref"], "supportedOn": [],
    "policy": ["name", "class", "displayName", "key"], "text": ["id", "valueName"],
    "decimal": [], "string": [], "presentation": ["id"], "textBox": ["refId"],
}
# Element kinds of a policy and the presentation controls that show them.
CONTROLS = {"text": {"textBox", "comboBox"}, "decimal": {"decimalTextBox"},
            "boolean": {"checkBox"}, "enum": {"dropdownList"}, "list": {"listBox"},
            "multiText": {"multiTextBox"}, "longDecimal": {"longDecimalTextBox"}}
ROOTS = {"User": "HKCU", "Machine": "HKLM"}


def local(tag):
    return tag.split("}", 1)[1] if tag.startswith("{") else tag


class Problems(list):
    def add(self, where, text):
        self.append(f"{where}: {text}")


def read_xml(path, problems):
    data = path.read_bytes()
    body = data[len(BOM):] if data.startswith(BOM) else data
    if not body.startswith(HEADER):
        problems.add(path.name, f"does not begin with {HEADER.decode()}")
    try:
        body.decode("utf-8", errors="strict")
    except UnicodeDecodeError as error:
        problems.add(path.name, f"is not UTF-8: {error}")
        return None
    try:
        root = ET.fromstring(data)
    except ET.ParseError as error:
        problems.add(path.name, f"is not well-formed XML: {error}")
        return None
    for element in root.iter():
        if not isinstance(element.tag, str):
            continue
        if not element.tag.startswith("{" + NS + "}"):
            problems.add(path.name, f"<{element.tag}> is outside the PolicyDefinitions namespace")
    return root


def check_structure(root, name, problems):
    for element in root.iter():
        if not isinstance(element.tag, str):
            continue
        tag = local(element.tag)
        where = f"{name} <{tag}{' ' + element.get('name', element.get('id', '')) if element.get('name') or element.get('id') else ''}>"
        for attribute in REQUIRED_ATTRIBUTES.get(tag, []):
            if not element.get(attribute):
                problems.add(where, f"lacks the attribute {attribute}")
        children = [local(child.tag) for child in element if isinstance(child.tag, str)]
        for required in REQUIRED_CHILDREN.get(tag, []):
            if required not in children:
                problems.add(where, f"lacks <{required}>")
        order = ORDER.get(tag)
        if order is None or (tag == "supportedOn" and element.get("ref") is not None):
            continue
        position = 0
        seen = set()
        for child in children:
            names = [entry[0] for entry in order]
            if child not in names:
                problems.add(where, f"<{child}> is not allowed here")
                continue
            index = names.index(child)
            if index < position:
                problems.add(where, f"<{child}> comes after <{names[position]}>, the schema wants it before")
            if order[index][1] and child in seen:
                problems.add(where, f"<{child}> more than once")
            seen.add(child)
            position = max(position, index)


def references(value, kind):
    """The id of "$(kind.id)", or None."""
    if value and value.startswith(f"$({kind}.") and value.endswith(")"):
        return value[len(kind) + 3:-1]
    return None


def policies(admx):
    return admx.findall(f"{{{NS}}}policies/{{{NS}}}policy")


def categories(admx):
    return {c.get("name"): c for c in admx.findall(f"{{{NS}}}categories/{{{NS}}}category")}


def check(policy_dir):
    problems = Problems()
    admx_path = policy_dir / "qorn.admx"
    adml_path = policy_dir / "en-US" / "qorn.adml"
    admx = read_xml(admx_path, problems)
    adml = read_xml(adml_path, problems)
    if admx is None or adml is None:
        return problems
    if local(admx.tag) != "policyDefinitions":
        problems.add(admx_path.name, f"the root is <{local(admx.tag)}>, not <policyDefinitions>")
    if local(adml.tag) != "policyDefinitionResources":
        problems.add(adml_path.name, f"the root is <{local(adml.tag)}>, not <policyDefinitionResources>")
    check_structure(admx, admx_path.name, problems)
    check_structure(adml, adml_path.name, problems)

    resources = admx.find(f"{{{NS}}}resources")
    needed = resources.get("minRequiredRevision") if resources is not None else None
    if not needed:
        problems.add(admx_path.name, "<resources> names no minRequiredRevision")
    elif float(adml.get("revision", "0")) < float(needed):
        problems.add(adml_path.name, f"revision {adml.get('revision')} is below the {needed} the ADMX requires")

    strings = {}
    for string in adml.findall(f"{{{NS}}}resources/{{{NS}}}stringTable/{{{NS}}}string"):
        if string.get("id") in strings:
            problems.add(adml_path.name, f"string {string.get('id')} defined twice")
        strings[string.get("id")] = string.text or ""
    presentations = {}
    for presentation in adml.findall(f"{{{NS}}}resources/{{{NS}}}presentationTable/{{{NS}}}presentation"):
        if presentation.get("id") in presentations:
            problems.add(adml_path.name, f"presentation {presentation.get('id')} defined twice")
        presentations[presentation.get("id")] = presentation

    used_strings, used_presentations = set(), set()

    def string_ref(where, value, required=True):
        if value is None and not required:
            return
        name = references(value, "string")
        if name is None:
            problems.add(where, f"{value!r} is not a $(string.ID) reference")
        elif name not in strings:
            problems.add(where, f"string {name} is not in {adml_path.name}")
        elif not strings[name].strip():
            problems.add(where, f"string {name} is empty")
        else:
            used_strings.add(name)

    for definition in admx.iter(f"{{{NS}}}definition"):
        string_ref(f"supportedOn {definition.get('name')}", definition.get("displayName"))
    supported = {d.get("name") for d in admx.iter(f"{{{NS}}}definition")}

    cats = categories(admx)
    for name, category in cats.items():
        string_ref(f"category {name}", category.get("displayName"))
        string_ref(f"category {name}", category.get("explainText"), required=False)
        parent = category.find(f"{{{NS}}}parentCategory")
        if parent is not None and parent.get("ref") not in cats:
            problems.add(f"category {name}", f"parent {parent.get('ref')} is no category of the file")
        # No cycles: every chain of parents ends.
        seen, current = set(), category
        while current is not None:
            if current.get("name") in seen:
                problems.add(f"category {name}", "its parents form a cycle")
                break
            seen.add(current.get("name"))
            parent = current.find(f"{{{NS}}}parentCategory")
            current = cats.get(parent.get("ref")) if parent is not None else None

    names, element_ids, settings = set(), set(), set()
    for policy in policies(admx):
        name = policy.get("name")
        where = f"policy {name}"
        if name in names:
            problems.add(where, "defined twice")
        names.add(name)
        if policy.get("class") not in ("User", "Machine", "Both"):
            problems.add(where, f"class {policy.get('class')!r} is not User, Machine or Both")
        string_ref(where, policy.get("displayName"))
        string_ref(where, policy.get("explainText"))
        parent = policy.find(f"{{{NS}}}parentCategory")
        if parent is not None and parent.get("ref") not in cats:
            problems.add(where, f"category {parent.get('ref')} is no category of the file")
        on = policy.find(f"{{{NS}}}supportedOn")
        if on is not None and on.get("ref") not in supported:
            problems.add(where, f"supportedOn {on.get('ref')} is not defined")
        elements = [e for e in policy.findall(f"{{{NS}}}elements/*")]
        for state in ("enabledValue", "disabledValue"):
            holder = policy.find(f"{{{NS}}}{state}")
            if holder is None:
                continue
            if policy.get("valueName") is None:
                problems.add(where, f"<{state}> without a valueName on the policy")
            kinds = [local(c.tag) for c in holder]
            if len(kinds) != 1 or kinds[0] not in ("decimal", "string", "delete", "longDecimal"):
                problems.add(where, f"<{state}> holds {kinds}, not one value")
        if policy.get("valueName") is None and not elements:
            problems.add(where, "writes nothing: no valueName and no elements")
        if policy.get("valueName") is not None:
            settings_key = (policy.get("key").lower(), policy.get("valueName").lower())
            if settings_key in settings:
                problems.add(where, f"value {policy.get('valueName')} is written by another policy too")
            settings.add(settings_key)
        ids = set()
        for element in elements:
            kind = local(element.tag)
            if kind not in CONTROLS:
                problems.add(where, f"element <{kind}> is not an element of the schema")
                continue
            if element.get("id") in element_ids:
                problems.add(where, f"element id {element.get('id')} used twice")
            element_ids.add(element.get("id"))
            ids.add(element.get("id"))
            settings_key = ((element.get("key") or policy.get("key")).lower(),
                            element.get("valueName", "").lower())
            if settings_key in settings:
                problems.add(where, f"value {element.get('valueName')} is written by another policy too")
            settings.add(settings_key)
            if kind == "text" and not element.get("maxLength"):
                problems.add(where, f"text {element.get('id')} has no maxLength (the editor's default is not the module's)")
        presentation = policy.get("presentation")
        if elements and presentation is None:
            problems.add(where, "has elements but no presentation")
        if presentation is None:
            continue
        ref = references(presentation, "presentation")
        if ref is None or ref not in presentations:
            problems.add(where, f"presentation {presentation} is not in {adml_path.name}")
            continue
        used_presentations.add(ref)
        shown = {}
        for control in presentations[ref]:
            if isinstance(control.tag, str) and control.get("refId"):
                shown[control.get("refId")] = local(control.tag)
        for element in elements:
            control = shown.get(element.get("id"))
            if control is None:
                problems.add(where, f"element {element.get('id')} is not shown by presentation {ref}")
            elif control not in CONTROLS.get(local(element.tag), set()):
                problems.add(where, f"element {element.get('id')} is shown by a <{control}>")
        for refid in shown:
            if refid not in ids:
                problems.add(f"presentation {ref}", f"refId {refid} is no element of policy {name}")

    for name in sorted(set(strings) - used_strings):
        problems.add(adml_path.name, f"string {name} is referenced by nothing")
    for name in sorted(set(presentations) - used_presentations):
        problems.add(adml_path.name, f"presentation {name} is referenced by no policy")
    return problems


def value_of(holder):
    value = list(holder)[0]
    kind = local(value.tag)
    if kind == "delete":
        return ("delete", None, None)
    if kind == "string":
        return ("set", "REG_SZ", value.text or "")
    if kind == "decimal":
        return ("set", "REG_DWORD", value.get("value"))
    return ("set", "REG_QWORD", value.get("value"))


def writes(policy, state):
    """What Group Policy writes for the policy in `state`, as the Group
    Policy client applies a registry.pol: a policy value without an explicit
    state value is REG_DWORD 1 when enabled and deleted when disabled; element
    values are written when enabled and deleted when disabled."""
    key, value_name = policy.get("key"), policy.get("valueName")
    out = []
    if value_name is not None:
        holder = policy.find(f"{{{NS}}}{state}Value")
        if holder is not None:
            out.append((key, value_name) + value_of(holder))
        elif state == "enabled":
            out.append((key, value_name, "set", "REG_DWORD", "1"))
        else:
            out.append((key, value_name, "delete", None, None))
    for element in policy.findall(f"{{{NS}}}elements/*"):
        element_key = element.get("key") or key
        kind = local(element.tag)
        if state == "disabled":
            out.append((element_key, element.get("valueName"), "delete", None, None))
        elif kind == "text":
            kind_type = "REG_EXPAND_SZ" if element.get("expandable") == "true" else "REG_SZ"
            out.append((element_key, element.get("valueName"), "set", kind_type, "{text}"))
        else:
            raise SystemExit(f"policy_templates: element <{kind}> of {policy.get('name')} has no case writer")
    return out


def category_path(admx, strings, name):
    cats = categories(admx)
    path = []
    while name in cats:
        path.append(strings.get(references(cats[name].get("displayName"), "string"), name))
        parent = cats[name].find(f"{{{NS}}}parentCategory")
        name = parent.get("ref") if parent is not None else None
    return " > ".join(reversed(path))


def cases(policy_dir, out):
    admx = ET.parse(policy_dir / "qorn.admx").getroot()
    adml = ET.parse(policy_dir / "en-US" / "qorn.adml").getroot()
    strings = {s.get("id"): s.text or "" for s in adml.iter(f"{{{NS}}}string")}
    lines = []
    for policy in policies(admx):
        name = policy.get("name")
        display = strings.get(references(policy.get("displayName"), "string"), "")
        parent = policy.find(f"{{{NS}}}parentCategory")
        path = category_path(admx, strings, parent.get("ref") if parent is not None else "")
        root = ROOTS.get(policy.get("class"), policy.get("class"))
        lines.append("\t".join(["policy", name, root, display, path]))
        for state in ("enabled", "disabled"):
            for key, value, op, kind, data in writes(policy, state):
                lines.append("\t".join(["write", name, state, op, key, value, kind or "-", data or "-"]))
        for element in policy.findall(f"{{{NS}}}elements/{{{NS}}}text"):
            lines.append("\t".join(["limit", name, element.get("valueName"), element.get("maxLength")]))
    Path(out).parent.mkdir(parents=True, exist_ok=True)
    Path(out).write_text("\n".join(lines) + "\n", encoding="utf-8", newline="\n")


def main(argv):
    if len(argv) == 3 and argv[1] == "check":
        problems = check(Path(argv[2]))
        for problem in problems:
            print(f"policy: {problem}")
        if not problems:
            print("policy: qorn.admx and en-US/qorn.adml are well-formed, valid and complete")
        return 1 if problems else 0
    if len(argv) == 4 and argv[1] == "cases":
        cases(Path(argv[2]), argv[3])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
