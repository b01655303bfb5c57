#pragma once

// The JSON writer is record/JsonWriter.h; this name stays for the files that
// still include it from here.
#include "record/JsonWriter.h"
