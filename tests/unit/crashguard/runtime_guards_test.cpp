// The two guard bodies and the lock exports, with recording stand-ins in the
// real-entry variables.
#include "crashguard/runtime_guards.h"

#include <gtest/gtest.h>

#include <string>

#include "frame/exports.h"
#include "frame/interceptions.h"

namespace {

// These tests compare the filters by address and do not run them. FilterB is what a test passes
// in; FilterA marks an earlier value.
LONG WINAPI FilterA(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG WINAPI FilterB(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

const LPTOP_LEVEL_EXCEPTION_FILTER kPrevious = FilterA;

int filterCalls = 0;
LPTOP_LEVEL_EXCEPTION_FILTER filterArgument = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI RecordSetFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  ++filterCalls;
  filterArgument = filter;
  return kPrevious;
}

// A failure code, so it cannot be confused with the S_OK that a swallowed registration returns.
constexpr HRESULT kSystemAnswer = static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
int werCalls = 0;
std::wstring werPath;
PVOID werContext = nullptr;
HRESULT WINAPI RecordWerRegister(PCWSTR path, PVOID context) {
  ++werCalls;
  // Building a std::wstring from a null pointer is undefined, so a null path is recorded as a
  // marker text instead.
  werPath = path ? path : L"<null>";
  werContext = context;
  return kSystemAnswer;
}

class RuntimeGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    savedFilter = realSetUnhandledExceptionFilter;
    savedWer = realWerRegisterRuntimeExceptionModule;
    realSetUnhandledExceptionFilter = RecordSetFilter;
    realWerRegisterRuntimeExceptionModule = RecordWerRegister;
    filterCalls = werCalls = 0;
    filterArgument = nullptr;
    werPath.clear();
    werContext = nullptr;
  }
  void TearDown() override {
    realSetUnhandledExceptionFilter = savedFilter;
    realWerRegisterRuntimeExceptionModule = savedWer;
    processAttached = false;
    exceptionFilterLocked = false;
    werHandlerRegistered = false;
  }
  SetUnhandledExceptionFilterFn savedFilter = nullptr;
  WerRegisterRuntimeExceptionModuleFn savedWer = nullptr;
};

// Swallowed only while attached and switched on; otherwise passed through.
struct FlagCase {
  const char* name;
  bool attached;
  bool on;
  bool swallowed;
};
const FlagCase kFlagCases[] = {
    {"before attach, off", false, false, false},
    {"before attach or after detach, on", false, true, false},
    {"attached, off", true, false, false},
    {"attached, on", true, true, true},
};

TEST_F(RuntimeGuards, ExceptionFilterSwallowedOnlyWhileAttachedAndLocked) {
  for (const FlagCase& c : kFlagCases) {
    // Null is a valid argument to this call, so each flag case is tried with it too, giving eight
    // calls in all.
    for (LPTOP_LEVEL_EXCEPTION_FILTER argument : {FilterB, LPTOP_LEVEL_EXCEPTION_FILTER{}}) {
      SCOPED_TRACE(std::string(c.name) + (argument ? ", filter" : ", null"));
      processAttached = c.attached;
      exceptionFilterLocked = c.on;
      werHandlerRegistered = !c.on;  // the other switch plays no part
      filterCalls = 0;
      // Preset to a value that neither argument has. Were it left null, the null case would match
      // even if the argument had not been forwarded.
      filterArgument = FilterA;
      // A marker value: a swallowed call must leave the thread's last error untouched, so 1234 has
      // to be still there afterwards.
      SetLastError(1234);
      const LPTOP_LEVEL_EXCEPTION_FILTER result = RuntimeProtectSetUnhandledExceptionFilter(argument);
      if (c.swallowed) {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(filterCalls, 0);
        EXPECT_EQ(GetLastError(), 1234u);
      } else {
        EXPECT_EQ(result, kPrevious);
        EXPECT_EQ(filterCalls, 1);
        EXPECT_EQ(filterArgument, argument);
      }
    }
  }
}

TEST_F(RuntimeGuards, WerRegistrationSwallowedOnlyWhileAttachedAndRegistered) {
  int context = 0;
  for (const FlagCase& c : kFlagCases) {
    SCOPED_TRACE(c.name);
    processAttached = c.attached;
    werHandlerRegistered = c.on;
    // Set opposite to the switch under test, so a body reading the wrong flag would fail in each
    // of the four cases.
    exceptionFilterLocked = !c.on;
    werCalls = 0;
    werPath.clear();
    werContext = nullptr;
    SetLastError(4321);
    const HRESULT result = RuntimeProtectWerRegisterRuntimeExceptionModule(L"C:\\x\\y.dll", &context);
    if (c.swallowed) {
      EXPECT_EQ(result, S_OK);
      EXPECT_EQ(werCalls, 0);
      EXPECT_EQ(GetLastError(), 4321u);
    } else {
      EXPECT_EQ(result, kSystemAnswer);
      EXPECT_EQ(werCalls, 1);
      EXPECT_EQ(werPath, L"C:\\x\\y.dll");
      EXPECT_EQ(werContext, &context);
    }
  }
}

TEST_F(RuntimeGuards, FlagsAreReadAfreshAtEachCall) {
  processAttached = true;
  EXPECT_EQ(RuntimeProtectSetUnhandledExceptionFilter(FilterB), kPrevious);
  _qorn_RuntimeProtect();
  EXPECT_EQ(RuntimeProtectSetUnhandledExceptionFilter(FilterB), nullptr);
  EXPECT_TRUE(_qorn_SuspendRuntimeProtect());
  EXPECT_EQ(RuntimeProtectSetUnhandledExceptionFilter(FilterB), kPrevious);
  // Of the three calls so far, the one before the lock and the one after the suspend got through;
  // the one between was swallowed.
  EXPECT_EQ(filterCalls, 2);
  processAttached = false;  // process detach: everything passes again
  // Locks again after the suspend, so only the cleared processAttached can explain why the next
  // call passes.
  _qorn_RuntimeProtect();
  EXPECT_EQ(RuntimeProtectSetUnhandledExceptionFilter(FilterB), kPrevious);
}

TEST_F(RuntimeGuards, SuspendReportsTheLockAsItWasAndClearsIt) {
  EXPECT_FALSE(_qorn_SuspendRuntimeProtect());  // never locked
  _qorn_RuntimeProtect();
  _qorn_RuntimeProtect();  // twice acts like once
  EXPECT_TRUE(exceptionFilterLocked);
  // The lock is a flag and not a count, so one suspend undoes both calls above and the next
  // suspend reports false.
  EXPECT_TRUE(_qorn_SuspendRuntimeProtect());
  EXPECT_FALSE(exceptionFilterLocked);
  EXPECT_FALSE(_qorn_SuspendRuntimeProtect());
}

}  // namespace
