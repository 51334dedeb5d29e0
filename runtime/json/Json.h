#pragma once

// The JSON library in one include: values, reader, writer and error types.
#include "runtime/json/JsonError.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonValue.h"
#include "runtime/json/JsonWriter.h"
