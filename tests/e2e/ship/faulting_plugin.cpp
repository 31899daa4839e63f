// A plug-in whose onTamskTerm writes through its argument: called with 0 it
// faults inside the module's forwarding of onTamskTerm, like a plug-in with a
// bug at shutdown. It ships no symbols; a crash handler walks out of its frame
// by the frame pointer (see CMakeLists.txt) into ours.
extern "C" __declspec(dllexport) void onTamskTerm(void* argument) {
  *static_cast<volatile int*>(argument) = 0x51;
}
