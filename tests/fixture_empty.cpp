// SPDX-License-Identifier: MIT
// Placeholder translation unit for an empty fixture library.
