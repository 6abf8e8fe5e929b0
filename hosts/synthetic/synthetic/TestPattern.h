// SPDX-License-Identifier: MIT
#pragma once
// The picture of a synthetic frame: a colour gradient, a bright vertical bar
// that moves with the frame number, and the frame number in large block
// digits on a dark box, so that a single picture tells which frame it is.
// ReadNumber reads the digits back from the luma plane. Stateless after
// construction; safe to share between threads.
#include <cstdint>
#include <vector>

#include "player/Export.h"

namespace Tavrix {
namespace Synthetic {

// Draws numbered I420 test frames and reads the number back. A value; any
// thread; raises nothing.
class TAVRIX_PLAYER_SYNTHETIC_API TestPattern {
public:
    // width and height are even and at least 16; digitSlots is how many
    // digit positions the number area holds (numbers are right-aligned),
    // reduced to what fits the width.
    TestPattern(unsigned width, unsigned height, unsigned digitSlots);

    // Frame width.
    unsigned Width() const { return m_width; }
    // Frame height.
    unsigned Height() const { return m_height; }
    // Digit positions of the number area.
    unsigned DigitSlots() const { return m_slots; }
    // Bytes of one I420 picture.
    std::size_t FrameBytes() const { return std::size_t(m_width) * m_height * 3 / 2; }

    // Draws frame `number` as I420 into `out` (FrameBytes() long; planes Y, U, V
    // contiguous with strides width, width/2, width/2).
    void Draw(std::uint64_t number, std::uint8_t* out) const;

    // The number drawn in a luma plane of this pattern's size, or -1 when the
    // digit area holds no readable number.
    long long ReadNumber(const std::uint8_t* luma, unsigned stride) const;

    // Digit slots needed for numbers up to maxNumber (at least 4).
    static unsigned SlotsFor(std::uint64_t maxNumber);

private:
    unsigned m_width;
    unsigned m_height;
    unsigned m_slots;
    unsigned m_cell;   // side of one glyph cell in pixels
    unsigned m_left;   // top-left corner of the digit area
    unsigned m_top;
};

}  // namespace Synthetic
}  // namespace Tavrix
