// SPDX-License-Identifier: Apache-2.0
// The run behind gc::detect, with the switches the tests use. The public contract is
// include/gc/gc.hpp.
#pragma once

#include "gc/gc.hpp"
#include "phases/phases.h"

// gc::detect with test switches; detect(image, options) is detectWith(image, options, {}).
gc::Result detectWith(const gc::ImageView& image, const gc::Options& options, const RunKnobs& knobs);

// Throws the exception detect() documents for a bad view; returns otherwise.
void validateImage(const gc::ImageView& image);

// Throws the exception detect() documents for a bad view or bad options; returns otherwise.
void validateArguments(const gc::ImageView& image, const gc::Options& options);
