// SPDX-License-Identifier: Apache-2.0
// The run behind gc::detect, with the switches the tests use. The public contract is
// include/gc/gc.hpp.
#pragma once

#include "gc/gc.hpp"
#include "phases/phases.h"

#include <cstdint>
#include <vector>

// gc::detect with test switches; detect(image, options) is detectWith(image, options, {}).
gc::Result detectWith(const gc::ImageView& image, const gc::Options& options, const RunKnobs& knobs);

// Throws the exception detect() documents for a bad view; returns otherwise.
void validateImage(const gc::ImageView& image);

// The view's pixels as blue-green-red: the view itself when it has three channels, else a view of
// `copy`, which receives them packed (grey replicated to the three, alpha dropped). Memory that
// runs out is a gc::resource_error. The view must be valid (validateImage).
gc::ImageView blueGreenRed(const gc::ImageView& image, std::vector<std::uint8_t>& copy);

// Throws the exception detect() documents for a bad view or bad options; returns otherwise.
void validateArguments(const gc::ImageView& image, const gc::Options& options);
