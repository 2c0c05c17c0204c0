#pragma once

// The library is built with hidden visibility; only what carries this mark is
// seen by the host that loads it.
#define NUV_DT_EXPORT __attribute__((visibility("default")))
