// SPDX-License-Identifier: MIT
#include "synthetic/TestPattern.h"

#include <algorithm>
#include <cstring>

namespace Tavrix {
namespace Synthetic {
namespace {

// 3x5 glyphs, one row per 3-bit value, top row first; the high bit is the left column.
const std::uint8_t kGlyphs[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr std::uint8_t kDark = 16;
constexpr std::uint8_t kBright = 235;
// A glyph occupies 3x5 cells plus one cell of spacing to its right; the box
// keeps one cell of margin around the digits.
constexpr unsigned kSlotCells = 4;
constexpr unsigned kRows = 5;

}  // namespace

unsigned TestPattern::SlotsFor(std::uint64_t maxNumber) {
    unsigned digits = 1;
    while (maxNumber >= 10) {
        maxNumber /= 10;
        ++digits;
    }
    return std::max(4u, digits);
}

TestPattern::TestPattern(unsigned width, unsigned height, unsigned digitSlots)
    : m_width(width), m_height(height),
      // Tiny pictures hold fewer digits; the leading ones are then dropped.
      m_slots(std::max(1u, std::min(digitSlots, (width - 1) / kSlotCells))) {
    const unsigned byWidth = width / (m_slots * kSlotCells + 1);
    const unsigned byHeight = height / (2 * (kRows + 2));
    m_cell = std::max(1u, std::min(byWidth, byHeight));
    m_left = (width - m_cell * (m_slots * kSlotCells + 1)) / 2;
    m_top = (height - m_cell * (kRows + 2)) / 2;
}

void TestPattern::Draw(std::uint64_t number, std::uint8_t* out) const {
    const unsigned w = m_width, h = m_height, cw = w / 2, ch = h / 2;
    std::uint8_t* y = out;
    std::uint8_t* u = out + std::size_t(w) * h;
    std::uint8_t* v = u + std::size_t(cw) * ch;

    // Background: a luma ramp across, chroma ramps down and across.
    for (unsigned r = 0; r < h; ++r)
        for (unsigned c = 0; c < w; ++c) y[std::size_t(r) * w + c] = std::uint8_t(48 + c * 96 / w);
    for (unsigned r = 0; r < ch; ++r)
        for (unsigned c = 0; c < cw; ++c) {
            u[std::size_t(r) * cw + c] = std::uint8_t(64 + r * 128 / ch);
            v[std::size_t(r) * cw + c] = std::uint8_t(192 - c * 128 / cw);
        }

    // The moving bar, a sixteenth of the width wide, crossing in 64 frames.
    const unsigned barWidth = std::max(2u, w / 16) & ~1u;
    const unsigned step = std::max(2u, w / 64) & ~1u;
    const unsigned barX = unsigned((number * step) % w) & ~1u;
    for (unsigned r = 0; r < h; ++r)
        for (unsigned c = barX; c < std::min(w, barX + barWidth); ++c) y[std::size_t(r) * w + c] = kBright;
    for (unsigned r = 0; r < ch; ++r)
        for (unsigned c = barX / 2; c < std::min(cw, (barX + barWidth) / 2); ++c)
            u[std::size_t(r) * cw + c] = v[std::size_t(r) * cw + c] = 128;

    // The dark box and the digits, right-aligned without leading zeros.
    const unsigned boxW = m_cell * (m_slots * kSlotCells + 1), boxH = m_cell * (kRows + 2);
    for (unsigned r = m_top; r < m_top + boxH; ++r) std::memset(y + std::size_t(r) * w + m_left, kDark, boxW);
    for (unsigned r = m_top / 2; r < (m_top + boxH) / 2; ++r)
        std::memset(u + std::size_t(r) * cw + m_left / 2, 128, boxW / 2),
            std::memset(v + std::size_t(r) * cw + m_left / 2, 128, boxW / 2);

    for (unsigned slot = m_slots; slot-- > 0;) {
        const unsigned digit = unsigned(number % 10);
        const unsigned x0 = m_left + m_cell * (1 + slot * kSlotCells);
        for (unsigned gr = 0; gr < kRows; ++gr)
            for (unsigned gc = 0; gc < 3; ++gc) {
                if (!(kGlyphs[digit][gr] & (4 >> gc))) continue;
                for (unsigned py = 0; py < m_cell; ++py)
                    std::memset(y + std::size_t(m_top + m_cell * (1 + gr) + py) * w + x0 + gc * m_cell, kBright, m_cell);
            }
        number /= 10;
        if (number == 0) break;
    }
}

long long TestPattern::ReadNumber(const std::uint8_t* luma, unsigned stride) const {
    long long value = 0;
    bool started = false;
    for (unsigned slot = 0; slot < m_slots; ++slot) {
        std::uint8_t rows[kRows] = {};
        const unsigned x0 = m_left + m_cell * (1 + slot * kSlotCells);
        for (unsigned gr = 0; gr < kRows; ++gr)
            for (unsigned gc = 0; gc < 3; ++gc) {
                const unsigned px = x0 + gc * m_cell + m_cell / 2;
                const unsigned py = m_top + m_cell * (1 + gr) + m_cell / 2;
                if (luma[std::size_t(py) * stride + px] > 128) rows[gr] |= std::uint8_t(4 >> gc);
            }
        const bool blank = std::all_of(rows, rows + kRows, [](std::uint8_t b) { return b == 0; });
        if (blank) {
            if (started) return -1;  // a gap inside the number
            continue;
        }
        int digit = -1;
        for (int d = 0; d < 10 && digit < 0; ++d)
            if (std::equal(rows, rows + kRows, kGlyphs[d])) digit = d;
        if (digit < 0) return -1;
        value = value * 10 + digit;
        started = true;
    }
    return started ? value : -1;
}

}  // namespace Synthetic
}  // namespace Tavrix
