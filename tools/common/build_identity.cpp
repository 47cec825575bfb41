// The build's identity, written into every program that a campaign's
// identity names (humitrace-sim, humitrace-sim-image, humitrace-sweep) and
// kept there whether or not it is read, so that humitrace-sweep can find
// a simulator's identity in its file without running it.
#include "tools/common/build_identity.h"

#include "build_identity_generated.h"

[[gnu::used]] const char kBuildIdentity[] = HUMITRACE_BUILD_IDENTITY;
