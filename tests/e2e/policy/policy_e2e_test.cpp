// The administrative templates against the module itself. policy_cases.txt
// is what Group Policy writes for each policy of policy/qorn.admx in each
// state, as policy_templates.py reads it from the ADMX with an XML parser.
// For every policy and state the case writes exactly that into HKCU, runs
// qorn-config show --policy and a host with the real qorn.dll, and checks
// that the module does what the policy's explanation promises. A further
// case compares the values the templates set with those the module really
// reads (recorded in a host by diverting the registry functions).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "load_filter_host_fixture.h"

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
  return out;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find('\t', start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

std::string Lowered(std::string text) { return Lower(std::move(text)); }

struct Write {
  std::string state;  // enabled, disabled
  std::string op;     // set, delete
  std::string key, value, type, data;
};

struct Policy {
  std::string name, root, display, category;
  std::vector<Write> writes;
  std::map<std::string, int> limits;  // text value -> maxLength
};

std::map<std::string, Policy> ReadCases() {
  std::map<std::string, Policy> policies;
  FILE* file = _wfopen(BinFile(L"policy_cases.txt").c_str(), L"rb");
  if (file == nullptr) return policies;
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    text.append(buffer, got);
  std::fclose(file);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::vector<std::string> f = SplitTabs(text.substr(start, end - start));
    start = end + 1;
    if (f[0] == "policy" && f.size() == 5) {
      policies[f[1]] = Policy{f[1], f[2], f[3], f[4], {}, {}};
    } else if (f[0] == "write" && f.size() == 8) {
      policies[f[1]].writes.push_back(Write{f[2], f[3], f[4], f[5], f[6], f[7]});
    } else if (f[0] == "limit" && f.size() == 4) {
      policies[f[1]].limits[f[2]] = std::stoi(f[3]);
    }
  }
  return policies;
}

const std::map<std::string, Policy>& Cases() {
  static const std::map<std::string, Policy> cases = ReadCases();
  return cases;
}

// What one host run showed: whether the policy's effect was in force, and
// the line that says so, for the table.
struct Seen {
  bool inForce;
  std::string evidence;
};

class PolicyCase;

struct RoleRun {
  const wchar_t* exeName;
  const wchar_t* arguments;
  const char* role;  // qorn-config --role
};
const RoleRun kCommon{L"other.exe", L" /cartu ", "common"};
const RoleRun kExtension{L"stranger.exe", L" a b", "extension"};
const RoleRun kWordProcessor{L"dovra.exe", L" /sorvane ", "common"};

// One policy's promise: where it is observed, what Enabled types into its
// text (for a text policy), how qorn-config show says the effect is in
// force, and how a host shows it.
struct Promise {
  const char* policy;
  RoleRun reader;
  const RoleRun* other;      // a role that must not read it, or null
  std::string text;          // Enabled's text ("{dir}" the case's folder)
  std::string showsInForce;  // a part of qorn-config show's output
  std::function<Seen(PolicyCase&, const RoleRun&)> host;
};

class PolicyCase : public LoadFilterHost {
 public:
  using LoadFilterHost::PlaceDll;
  std::string Dir() const { return DirA(); }
  HostResult RunAs(const RoleRun& role, const std::string& actions) {
    return Run(actions, role.exeName, role.arguments);
  }
  void Collect() { CollectDebugStrings(); }
  void SetWindowsVersion(const std::wstring& exeName, const wchar_t* version) {
    const std::wstring key = L"Software\\Wine\\AppDefaults\\" + exeName;
    AlsoRemove(key);
    ASSERT_TRUE(reg::SetString(key, L"Version", version));
  }

  std::string Show(const char* role, bool policies = true) {
    const std::wstring tool = BinFile(L"qorn-config.exe");
    HostOptions options;
    options.collectDebugStrings = false;
    const HostResult run = RunHost(
        tool, Quoted(tool) + L" show" + (policies ? L" --policy" : L"") + L" --role " + Wide(role),
        options);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    return run.output;
  }
};

std::string LoadLine(const HostResult& run) {
  const std::vector<std::string> lines = FoldedLines(run, "call: ");
  return lines.empty() ? "<no load>" : lines.back();
}

bool HasDebugString(const HostResult& run, const std::string& part) {
  for (const std::string& text : run.debugStrings) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// A load of a DLL of the case folder; in force when it is refused.
std::function<Seen(PolicyCase&, const RoleRun&)> RefusesOwnDll(const char* name) {
  return [name](PolicyCase& c, const RoleRun& role) {
    c.PlaceDll(Wide(name) + L".dll");
    const std::string line = LoadLine(c.RunAs(role, "call,k32w," + c.Dir() + "\\" + name + ".dll"));
    return Seen{line == "null 1260", line};
  };
}

// A load that is reported, not refused, when in force.
std::function<Seen(PolicyCase&, const RoleRun&)> ReportsOwnDll(const char* name) {
  return [name](PolicyCase& c, const RoleRun& role) {
    c.PlaceDll(Wide(name) + L".dll");
    c.Collect();
    const std::string path = c.Dir() + "\\" + name + ".dll";
    const HostResult run = c.RunAs(role, "call,k32w," + path);
    const std::string line = LoadLine(run);
    const bool reported = HasDebugString(run, "qorn: would refuse " + path + " (report only)");
    EXPECT_EQ(line.rfind("ok ", 0), 0u) << "a report-only name is never refused for it";
    return Seen{reported, line + (reported ? ", reported (report only)" : ", not reported")};
  };
}

std::vector<Promise> Promises() {
  return {
      {"QornDisableRuntimeProtect", kExtension, nullptr, "", "runtime protection     OFF",
       [](PolicyCase& c, const RoleRun& role) {
         c.PlaceDll(L"menushell.dll");
         const std::string line =
             LoadLine(c.RunAs(role, "call,k32w," + c.Dir() + "\\menushell.dll"));
         return Seen{line.rfind("ok ", 0) == 0, line};
       }},
      {"QornDisableSystemDllProtect", kExtension, nullptr, "", "system DLL protection  OFF",
       [](PolicyCase& c, const RoleRun& role) {
         c.PlaceDll(L"shcore.dll");
         const std::string line = LoadLine(c.RunAs(role, "call,k32w," + c.Dir() + "\\shcore.dll"));
         return Seen{line == "ok " + Lower(c.Dir()) + "\\shcore.dll", line};
       }},
      {"QornDisableImageFilter", kExtension, nullptr, "", "image mapping filter   OFF",
       [](PolicyCase& c, const RoleRun& role) {
         c.PlaceDll(L"menushell.dll", L"menushell.dll");
         c.PlaceDll(L"imports_menushell.dll", L"imports_menushell.dll");
         const std::string line =
             LoadLine(c.RunAs(role, "call,k32w," + c.Dir() + "\\imports_menushell.dll"));
         return Seen{line.rfind("ok ", 0) == 0, line};
       }},
      {"QornDisableRasadhlpFixer", kWordProcessor, nullptr, "", "rasadhlp fixer         OFF",
       [](PolicyCase& c, const RoleRun& role) {
         // A rasadhlp.dll of the system directory for the fix to load; the
         // request names one that does not exist.
         wchar_t system[MAX_PATH] = {};
         GetSystemDirectoryW(system, MAX_PATH);
         const std::wstring systemCopy = std::wstring(system) + L"\\rasadhlp.dll";
         EXPECT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), systemCopy));
         c.SetWindowsVersion(role.exeName, L"win7");
         c.PlaceDll(L"sorvanex.dll");
         const std::string line =
             LoadLine(c.RunAs(role, "call,k32w," + c.Dir() +
                                        "\\sorvanex.dll|call,k32exw,C:\\Any\\Dir\\RasAdHlp.DLL"));
         DeleteFileW(systemCopy.c_str());
         return Seen{line == "null 126", line};
       }},
      {"QornBlockedCommon", kCommon, &kExtension, "PolBlockC;other", "\"polblockc\"  registry list",
       RefusesOwnDll("polblockc")},
      {"QornBlockedExtension", kExtension, &kCommon, "PolBlockE;other",
       "\"polblocke\"  registry list", RefusesOwnDll("polblocke")},
      {"QornIniFolder", kExtension, nullptr, "{dir}\\ini", "\\ini\\qorn.ini\n  read, ",
       RefusesOwnDll("polini")},
      {"QornReportOnlyCommon", kCommon, &kExtension, "PolReportC", "\n  \"polreportc\"\n",
       ReportsOwnDll("polreportc")},
      {"QornReportOnlyExtension", kExtension, &kCommon, "PolReportE", "\n  \"polreporte\"\n",
       ReportsOwnDll("polreporte")},
      {"QornReportRefusals", kExtension, nullptr, "", "refusals: every refusal is reported",
       [](PolicyCase& c, const RoleRun& role) {
         c.PlaceDll(L"menushell.dll");
         c.Collect();
         const std::string path = c.Dir() + "\\menushell.dll";
         const HostResult run = c.RunAs(role, "call,k32w," + path);
         const std::string line = LoadLine(run);
         EXPECT_EQ(line, "null 1260");
         const bool reported =
             HasDebugString(run, "qorn: refused " + path + " (built-in) in " + Utf8(role.exeName));
         return Seen{reported, line + (reported ? ", reported" : ", not reported")};
       }},
      {"QornPluginHost", kWordProcessor, nullptr, "", "",
       [](PolicyCase& c, const RoleRun& role) {
         // The suite's own settings that the explanation says the host also
         // needs; no plug-in is registered, so nothing is loaded either way.
         EXPECT_TRUE(reg::SetDword(reg::kCommon, L"DefaultLanguage", 2052));
         EXPECT_TRUE(reg::SetString(reg::kCommon, L"category", L"personal"));
         reg::DeleteTree(reg::kPlugins + L"\\tamsk_volatile");
         c.Collect();
         const HostResult run = c.RunAs(role, "");
         const bool runs = HasDebugString(run, "Tamsk not exist crash flag");
         const bool off = HasDebugString(run, "Tamsk not enable");
         EXPECT_NE(runs, off);
         reg::DeleteTree(reg::kPlugins + L"\\tamsk_volatile");
         return Seen{runs,
                     runs ? "Tamsk not exist crash flag (the host runs)" : "Tamsk not enable"};
       }},
  };
}

// The states of a policy the case goes through, and the bad values a
// policy may meet (from a device-management service that does not apply the
// editor's limits, or from a script).
// Not Configured after Enabled writes nothing: these keys are preferences,
// so the value stays, and with it its effect, as the explanations warn.
enum class State { notConfigured, enabled, leftBehind, disabled, wrongType, overLong, atLimit };

const char* StateName(State state) {
  switch (state) {
    case State::notConfigured:
      return "Not Configured";
    case State::enabled:
      return "Enabled";
    case State::leftBehind:
      return "Not Configured after Enabled";
    case State::disabled:
      return "Disabled after Enabled";
    case State::wrongType:
      return "wrong type";
    case State::overLong:
      return "longer than maxLength";
    case State::atLimit:
      return "exactly maxLength";
  }
  return "?";
}

class PolicyTemplates : public PolicyCase, public ::testing::WithParamInterface<const char*> {};

std::string ValueLine(const std::string& show, const Write& write) {
  const std::string prefix = "  HKCU\\" + write.key + "\\" + write.value + " = ";
  const std::size_t at = show.find(prefix);
  if (at == std::string::npos) return "<missing " + prefix + ">";
  const std::size_t end = show.find('\n', at);
  return show.substr(at + 2, end - at - 2);
}

std::string NoteAfter(const std::string& show, const Write& write) {
  const std::string line = ValueLine(show, write);
  const std::size_t at = show.find(line);
  const std::size_t next = show.find('\n', at);
  const std::string note = "      note: ";
  if (next == std::string::npos || show.compare(next + 1, note.size(), note) != 0) return "";
  const std::size_t end = show.find('\n', next + 1);
  return show.substr(next + 1 + note.size(), end - next - 1 - note.size());
}

TEST_P(PolicyTemplates, DoesWhatItsExplanationPromises) {
  const std::string name = GetParam();
  const auto found = Cases().find(name);
  ASSERT_NE(found, Cases().end()) << name << " is not a policy of qorn.admx";
  const Policy& policy = found->second;
  ASSERT_EQ(policy.root, "HKCU") << "the module reads HKEY_CURRENT_USER only";
  const Promise* promise = nullptr;
  const std::vector<Promise> promises = Promises();
  for (const Promise& p : promises) {
    if (name == p.policy) promise = &p;
  }
  ASSERT_NE(promise, nullptr);

  // The one value the policy sets; every policy of the templates sets one.
  std::vector<const Write*> enabled, disabled;
  for (const Write& write : policy.writes) {
    (write.state == "enabled" ? enabled : disabled).push_back(&write);
  }
  ASSERT_EQ(enabled.size(), 1u);
  ASSERT_EQ(disabled.size(), 1u);
  const Write& set = *enabled[0];
  const bool isText = set.data == "{text}";
  const auto limit = policy.limits.find(set.value);
  if (isText) {
    ASSERT_NE(limit, policy.limits.end());
    // The states below show the module's own limit: all of 1023 characters
    // read, none of 1024.
    EXPECT_EQ(limit->second, 1023) << "the editor would let through what the module ignores";
  }

  std::string text = promise->text;
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, DirA());
  if (name == "QornIniFolder") {
    MakeDirectories(dir() + L"\\ini");
    ASSERT_TRUE(WriteFileBytes(dir() + L"\\ini\\qorn.ini", "polini\r\n;extension\r\npolini\r\n"));
  }

  auto apply = [](const Write& write, const std::string& data) {
    if (write.op == "delete") {
      reg::DeleteValue(Wide(write.key), Wide(write.value));
    } else if (write.type == "REG_DWORD") {
      ASSERT_TRUE(reg::SetDword(Wide(write.key), Wide(write.value), std::stoul(data)));
    } else {
      ASSERT_EQ(write.type, "REG_SZ");
      ASSERT_TRUE(reg::SetString(Wide(write.key), Wide(write.value), Wide(data)));
    }
  };
  auto wipe = [&] { reg::DeleteValue(Wide(set.key), Wide(set.value)); };

  std::vector<State> states = {State::notConfigured, State::enabled, State::leftBehind,
                               State::disabled, State::wrongType};
  if (isText) {
    states.push_back(State::overLong);
    // A folder of 1023 characters holds no file a process can open.
    if (name != "QornIniFolder") states.push_back(State::atLimit);
  }
  for (State state : states) {
    SCOPED_TRACE(StateName(state));
    std::string written;
    bool inForce = false;
    std::string policyState;
    std::string note;
    switch (state) {
      case State::notConfigured:
        wipe();
        written = "nothing";
        policyState = "Not Configured";
        break;
      case State::enabled:
        apply(set, isText ? text : set.data);
        written = set.type + " " + (isText ? "\"" + text + "\"" : set.data);
        inForce = true;
        policyState = "Enabled";
        break;
      case State::leftBehind:
        written = "nothing (the Enabled value stays)";
        inForce = true;
        policyState = "Enabled";
        break;
      case State::disabled:
        apply(*disabled[0], disabled[0]->data);
        written = disabled[0]->op == "delete" ? "value deleted"
                                              : disabled[0]->type + " " + disabled[0]->data;
        policyState = disabled[0]->op == "delete" ? "Not Configured or Disabled" : "Disabled";
        break;
      case State::wrongType:
        wipe();
        if (set.type == "REG_DWORD") {
          ASSERT_TRUE(reg::SetString(Wide(set.key), Wide(set.value), L"1"));
          written = "REG_SZ \"1\"";
          note = "REG_SZ, but the module reads only REG_DWORD";
        } else {
          ASSERT_TRUE(reg::SetDword(Wide(set.key), Wide(set.value), 1));
          written = "REG_DWORD 1";
          note = "REG_DWORD, but the module reads only REG_SZ";
        }
        policyState = "no state of the policy writes this";
        break;
      case State::overLong:
      case State::atLimit: {
        // The names at the end, behind filler items, so that a value cut
        // short would lose them.
        const std::size_t length =
            static_cast<std::size_t>(limit->second) + (state == State::overLong ? 1 : 0);
        std::string padded = text;
        if (name != "QornIniFolder") {
          padded = ";" + text;
          while (padded.size() < length) padded.insert(0, "x;");
          padded = padded.substr(padded.size() - length);
        } else {
          // The folder behind a run of "\." steps that lead back to it.
          padded = text;
          while (padded.size() + 2 <= length) padded += "\\.";
          padded.resize(length, '.');
        }
        ASSERT_EQ(padded.size(), length);
        apply(set, padded);
        written = "REG_SZ of " + std::to_string(length) + " characters, the names last";
        inForce = state == State::atLimit;
        policyState = inForce ? "Enabled" : "no state of the policy writes this";
        if (!inForce)
          note = std::to_string(length) + " characters, more than the 1023 the module reads";
        break;
      }
    }

    const std::string show = Show(promise->reader.role);
    const std::string valueLine = ValueLine(show, set);
    EXPECT_NE(valueLine.find("policy \"" + policy.display + "\" (" + policy.category +
                             "): " + policyState),
              std::string::npos)
        << valueLine;
    EXPECT_NE(NoteAfter(show, set).find(note), std::string::npos) << show;
    // Without --policy too, show names a value the module passes over.
    const std::string plain = Show(promise->reader.role, false);
    const std::string unread = "  HKCU\\" + set.key + "\\" + set.value + ": " + note;
    EXPECT_EQ(plain.find(unread) != std::string::npos, !note.empty()) << plain;
    if (!promise->showsInForce.empty()) {
      EXPECT_EQ(show.find(promise->showsInForce) != std::string::npos, inForce) << show;
    }

    const Seen seen = promise->host(*this, promise->reader);
    EXPECT_EQ(seen.inForce, inForce) << seen.evidence;
    std::string other;
    if (promise->other != nullptr) {
      const Seen there = promise->host(*this, *promise->other);
      EXPECT_FALSE(there.inForce) << "read by the " << promise->other->role
                                  << " role: " << there.evidence;
      other = std::string(", in the ") + promise->other->role + " role: " + there.evidence;
    }
    std::printf("policy-table: %s | %s | %s | %s | %s%s\n", name.c_str(), StateName(state),
                written.c_str(), policyState.c_str(), seen.evidence.c_str(), other.c_str());
  }
}

std::vector<const char*> PolicyNames() {
  std::vector<const char*> names;
  for (const Promise& promise : Promises()) names.push_back(promise.policy);
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryPolicy, PolicyTemplates, ::testing::ValuesIn(PolicyNames()),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

class PolicyCoverage : public SuiteRegistryTest {};

// Every policy has a case above, and no case names a policy the ADMX lacks.
TEST_F(PolicyCoverage, EveryPolicyOfTheTemplatesHasItsCase) {
  ASSERT_FALSE(Cases().empty()) << "policy_cases.txt is missing or empty";
  const std::vector<const char*> names = PolicyNames();
  const std::set<std::string> promised(names.begin(), names.end());
  for (const auto& [name, policy] : Cases()) {
    EXPECT_TRUE(promised.count(name)) << name << " has no case that checks its promise";
  }
  EXPECT_EQ(promised.size(), Cases().size());
}

// Values that the module reads and that no policy sets, each for a reason an
// administrator shares (docs/configuration.md, "Deploying with Group Policy").
struct Exempt {
  const char* what;  // "ROOT\KEY|VALUE" or "enum: ROOT\KEY" (lower case; * ends a prefix)
  const char* why;
};
const Exempt kNotInTemplates[] = {
    {"hkcu\\software\\dravelin\\tolvane\\6.0\\common|installroot", "written by the installer"},
    {"hkcu\\software\\dravelin\\tolvane\\6.0\\common|version", "written by the installer"},
    {"hklm\\software\\dravelin\\tolvane\\6.0\\common|installroot", "written by the installer"},
    {"hklm\\software\\dravelin\\tolvane\\6.0\\common|version", "written by the installer"},
    {"hkcu\\software\\dravelin\\tolvane\\6.0\\common|defaultlanguage", "the suite's own language"},
    {"hkcu\\software\\dravelin\\tolvane\\6.0\\common|category", "the suite's own edition"},
    {"hkcu\\software\\dravelin\\tolvane\\6.0\\plugins\\tamsk_volatile|crashflag",
     "written by the module itself"},
    {"enum: hkcu\\software\\dravelin\\tolvane\\6.0\\plugins\\tamsk",
     "the plug-in groups, the keys of the records below"},
    {"enum: hkcu\\software\\dravelin\\tolvane\\6.0\\plugins\\tamsk\\sorvanex*",
     "plug-in records, written by qorn-plugins with each file's checksum"},
};

bool IsExempt(const std::string& read) {
  for (const Exempt& exempt : kNotInTemplates) {
    const std::string what = exempt.what;
    if (what.back() == '*' ? read.rfind(what.substr(0, what.size() - 1), 0) == 0 : read == what) {
      return true;
    }
  }
  return false;
}

TEST_F(PolicyCoverage, TheTemplatesSetWhatTheModuleReads) {
  // Every policy Enabled (a key the module cannot open shows none of its
  // values read), every gate of the plug-in host open and one record to
  // enumerate, so that the word processor reads all it can.
  for (const auto& [name, policy] : Cases()) {
    for (const Write& write : policy.writes) {
      if (write.state != "enabled") continue;
      if (write.type == "REG_DWORD") {
        ASSERT_TRUE(reg::SetDword(Wide(write.key), Wide(write.value), std::stoul(write.data)));
      } else {
        ASSERT_TRUE(reg::SetString(Wide(write.key), Wide(write.value), L"x"));
      }
    }
  }
  ASSERT_TRUE(reg::SetDword(reg::kCommon, L"DefaultLanguage", 2052));
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"category", L"personal"));
  const BYTE record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(reg::SetRaw(reg::kPlugins + L"\\tamsk\\sorvanex\\probe", L"pat", REG_BINARY, record,
                          sizeof record));
  std::set<std::string> reads;
  TempDir dir;
  for (const RoleRun& role : {kWordProcessor, kExtension}) {
    const std::wstring exe = PlaceHost(dir.path(), role.exeName, L"registry_reads_host.exe");
    const HostResult run = RunHost(exe, Quoted(exe) + role.arguments);
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    for (const std::string& line : run.Lines("read: ")) reads.insert(Lowered(line));
    for (const std::string& line : run.Lines("enum: ")) reads.insert("enum: " + Lowered(line));
    ASSERT_NE(run.Line("done: "), "<missing>") << run.output;
  }
  ASSERT_FALSE(reads.empty());
  std::map<std::string, std::string> set;  // value -> the policy that sets it
  for (const auto& [name, policy] : Cases()) {
    for (const Write& write : policy.writes) {
      set[Lowered(policy.root + "\\" + write.key + "|" + write.value)] = name;
    }
  }
  for (const auto& [value, name] : set) {
    EXPECT_TRUE(reads.count(value))
        << "policy " << name << " sets " << value << ", which the module does not read";
  }
  for (const std::string& read : reads) {
    std::printf("module reads: %s%s\n", read.c_str(),
                set.count(read)  ? "  (set by a policy)"
                : IsExempt(read) ? "  (left out)"
                                 : "");
    if (!set.count(read)) {
      EXPECT_TRUE(IsExempt(read))
          << "the module reads " << read
          << ", which no policy sets and which is not on the list of values left out";
    }
  }
}

}  // namespace
