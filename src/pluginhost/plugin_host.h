#pragma once
// The early-load plug-in host, run from DllMain at process attach.

// True when the gates passed, the crash flag was written and the plug-ins
// were walked.
bool RunPluginHost();
