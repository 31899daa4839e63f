#pragma once
// Which process of the suite the module finds itself in.

// Common process (true) or extension process (false); worked out on the
// first call from the command line and kept for the life of the module.
bool IsCommonProcess();

// The word processor started in plug-in host mode; computed afresh each call.
bool IsSorvaneProcess();
