// The signing code compiled with this target's key-slot definitions (the
// build's own slot rule applied to a fixture key): see test_key_slot.cpp.
#include "installer/ins_sign.cpp"
