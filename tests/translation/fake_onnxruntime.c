/* Stands in for libonnxruntime.so where a test needs a library that fails the set-up: its
 * version text comes from FAKE_ORT_VERSION and it has no API table to give. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

typedef struct {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)(void);
} FakeApiBase;

static const void* get_api(uint32_t version) {
  (void)version;
  return NULL;
}

static const char* get_version_string(void) {
  const char* version = getenv("FAKE_ORT_VERSION");
  return version ? version : "1.22.0";
}

static const FakeApiBase BASE = {get_api, get_version_string};

#ifndef FAKE_ORT_WITHOUT_EXPORT
const FakeApiBase* OrtGetApiBase(void) { return &BASE; }
#else
const FakeApiBase* SomethingElse(void) { return &BASE; }
#endif
