// Stands in for explain_request.cpp until the load decisions are in the build.
#include "console_out.h"
#include "role_configuration.h"

int Explain(const std::wstring&, bool) {
  Err(L"qorn-config: explain is not available in this build\n");
  return 1;
}
