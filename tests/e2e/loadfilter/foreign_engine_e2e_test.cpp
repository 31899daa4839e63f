// qorn beside another interception engine in the same process
// (tests/hosts/foreign_engine.c): its jumps written before qorn.dll loads,
// or over qorn's own afterwards. The filter holds through an entry that
// starts with the other engine's jump, and both hooks run; a removal that
// cannot take its entry back yet turns filtering off at once and says so;
// start-up says what it could not divert and what was loaded before it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "load_filter_host_fixture.h"

namespace {

// The loader hands the mapping's refusal back (see image_mapping_e2e_test.cpp).
const std::string kLdrRefusedAtMapping = "status c0000361 1260";
const std::string kImportRefused = "null 126";

class ForeignEngine : public LoadFilterHost {
 protected:
  void SetUp() override {
    LoadFilterHost::SetUp();
    for (const wchar_t* dll : {L"menushell.dll", L"imports_menushell.dll", L"foreign_engine.dll"}) {
      PlaceDll(dll, dll);
    }
    CollectDebugStrings();
  }

  // The debugger-channel strings that hold `text`, ignoring case.
  static std::vector<std::string> Said(const HostResult& run, const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& s : run.debugStrings) {
      if (Lower(s).find(Lower(text)) != std::string::npos) found.push_back(s);
    }
    return found;
  }

  static std::string Everything(const HostResult& run) {
    std::string all = run.output;
    for (const std::string& s : run.debugStrings) all += "debugger: " + s;
    return all;
  }
};

// The shapes another engine writes before qorn.dll loads, at
// NtMapViewOfSection unless said. On AArch64 it writes a `b` to a relay,
// which qorn's one-instruction form moves like any other instruction.
const char* const kShapesBeforeQorn[] = {
#if defined(__aarch64__)
    "short",
#else
    "short",  // jmp rel8 to its long jump
    "long",   // the long jump alone
    "hot",    // kernel32's and KernelBase's LoadLibraryExW hot-patched: long jumps in the filler
#endif
};

TEST_F(ForeignEngine, EntryStartingWithAnotherEnginesJumpStillFilters) {
  // A plant beside the host: only the entry points' step sends a request for
  // it to the system directory (the image step would refuse it).
  PlaceDll(L"winhttp.dll", L"planted_winhttp.dll");
  for (const char* shape : kShapesBeforeQorn) {
    SCOPED_TRACE(shape);
    const HostResult run = Run(std::string("setenv,QORN_TEST_ENGINE,") + shape +
                               "|call,k32w,foreign_engine.dll|loadqorn|engine,state|engine,reset"
                               "|ldr,menushell.dll|call,k32exw,imports_menushell.dll,0"
                               "|call,k32exw,winhttp.dll,0|engine,calls");
    EXPECT_EQ(run.Line("engine: "), std::string("ok ") + shape) << Everything(run);
    // Refused by the image step, through the other engine's hook.
    EXPECT_EQ(run.Line("ldr: "), kLdrRefusedAtMapping) << Everything(run);
    const std::vector<std::string> calls = run.Lines("call: ");
    ASSERT_EQ(calls.size(), 3u) << Everything(run);
    EXPECT_EQ(calls[1], kImportRefused) << Everything(run);
    EXPECT_EQ(Lower(calls[2]), "ok " + Lower(SystemDirectoryA() + "\\winhttp.dll")) << Everything(run);
    EXPECT_EQ(run.Lines("engine: ").back(), "counted") << Everything(run);
    EXPECT_TRUE(Said(run, "not diverted").empty()) << Everything(run);
  }
}

TEST_F(ForeignEngine, RemovalUnderAnotherEnginesJumpStopsFilteringAtOnceAndSaysSo) {
  const HostResult run =
      Run("call,k32w,foreign_engine.dll|loadqorn|engine,over|engine,reset|removefilter"
          "|ldr,menushell.dll|engine,calls|engine,unhook|removefilter|removefilter|engine,entry");
  const std::vector<std::string> engine = run.Lines("engine: ");
  ASSERT_EQ(engine.size(), 5u) << Everything(run);
  EXPECT_EQ(engine[0], "ok") << Everything(run);
  // The entry still leads into qorn, under the other engine's jump: its
  // replacement passes the blocked DLL on.
  EXPECT_EQ(Lower(run.Line("ldr: ")), "ok " + Lower(DirA() + "\\menushell.dll")) << Everything(run);
  EXPECT_EQ(engine[2], "counted") << Everything(run);
  EXPECT_EQ(engine[3], "ok") << Everything(run);
  // Once the other engine has let go, the next removal puts the entry back.
  EXPECT_EQ(engine[4], "original") << Everything(run);
  const std::vector<std::string> said = Said(run, "not diverted back");
  ASSERT_EQ(said.size(), 1u) << Everything(run);
  EXPECT_EQ(said[0],
            "qorn: ntdll.dll!NtMapViewOfSection not diverted back, passing every call on "
            "(another engine's patch on top) in lfhost.exe\r\n");
}

TEST_F(ForeignEngine, StartUpSaysWhatItCouldNotDivertOrRefuse) {
  PlaceDll(L"winhttp.dll", L"planted_winhttp.dll");
  struct Case {
    const char* why;
    std::string actions;
    const char* about;              // the lines looked at hold this
    std::vector<std::string> said;  // and are these
  };
  const Case cases[] = {
      {"alone, nothing to say", "loadqorn", "qorn: ", {}},
      // Under Wine for arm64 the memory near ntdll that a slot can have lies
      // beyond free memory that cannot be had, once ws2_32 and its imports
      // are in.
      {"system DLLs loaded before qorn.dll, every entry diverted", "call,k32w,ws2_32.dll|loadqorn",
       " not diverted", {}},
      {"an entry no engine can divert",
       "setenv,QORN_TEST_ENGINE,trap|call,k32w,foreign_engine.dll|loadqorn",
       " not diverted",
       {"qorn: kernel32.dll!WerRegisterRuntimeExceptionModule not diverted (unknown instruction) "
        "in lfhost.exe\r\n"}},
      {"a blocked DLL and a planted system DLL loaded before qorn.dll",
       "call,k32w,menushell.dll|call,k32w," + DirA() + "\\winhttp.dll|loadqorn",
       " loaded before qorn.dll",
       {"qorn: " + DirA() + "\\menushell.dll loaded before qorn.dll, not refused (blocked DLL) in "
        "lfhost.exe\r\n",
        "qorn: " + DirA() +
            "\\winhttp.dll loaded before qorn.dll, not refused (protected system DLL outside the "
            "system directory) in lfhost.exe\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const HostResult run = Run(c.actions);
    const std::vector<std::string> said = Said(run, c.about);
    ASSERT_EQ(said.size(), c.said.size()) << Everything(run);
    for (std::size_t i = 0; i < said.size(); ++i) EXPECT_EQ(Lower(said[i]), Lower(c.said[i]));
  }
}

}  // namespace
