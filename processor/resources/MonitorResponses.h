#pragma once

// The monitor stage's impulse responses are the named resources BinaryData::NS10NEWShort_wav
// and BinaryData::phone_wav with their sizes.
#include "editor/resources/BinaryData.h"
