// One colour channel of a 16- or 32-bit pixel described by a bit mask (BI_BITFIELDS, and the
// fixed 5-5-5 and 8-8-8 layouts), scaled to 0..255. The BMP reader, the drawing layer and the
// PNG writer all use this, so a picture shows, opens and saves with the same colours.
//
// The rule: the bits under the mask, shifted down, are a value v of 0..max (max = the mask
// shifted down); the channel is v * 255 / max rounded to the nearest integer. Zero gives 0 and a
// full channel exactly 255 whatever its width (1 to 32 bits). max always has its lowest bit set,
// so it is odd and the rounding never meets a tie. An empty mask is an absent channel: 0.
#pragma once
#include <bit>
#include <cstdint>

namespace platform {

// The rule written plainly, for tests and for reference.
inline std::uint8_t ScaleChannel(std::uint32_t v, std::uint32_t max) {
    if (max == 0) return 0;
    return std::uint8_t((std::uint64_t(v) * 255 + max / 2) / max);
}

class BitField {
public:
    BitField() = default; // absent channel
    explicit BitField(std::uint32_t mask) : mask_(mask) {
        if (mask == 0) return;
        shift_ = std::countr_zero(mask);
        max_ = mask >> shift_;
        if (max_ <= 0xffff) {
            // Division by max as a multiply and shift: with l = ceil(log2 max), k = 24 + l and
            // mul = ceil(2^k / max), (n * mul) >> k equals n / max for every n below 2^24, and
            // v * 255 + max / 2 stays below that for channels of up to 16 bits.
            const int l = max_ == 1 ? 0 : 32 - std::countl_zero(max_ - 1);
            bits_ = 24 + l;
            mul_ = ((std::uint64_t(1) << bits_) + max_ - 1) / max_;
        }
    }

    std::uint32_t Mask() const { return mask_; }
    int Shift() const { return shift_; }
    std::uint32_t Max() const { return max_; }

    // The channel of pixel `px` as 0..255.
    std::uint8_t operator()(std::uint32_t px) const {
        const std::uint32_t v = (px & mask_) >> shift_;
        if (mul_) return std::uint8_t(((std::uint64_t(v) * 255 + max_ / 2) * mul_) >> bits_);
        return ScaleChannel(v, max_);
    }

private:
    std::uint32_t mask_ = 0;
    int shift_ = 0;
    std::uint32_t max_ = 0;
    std::uint64_t mul_ = 0; // 0: divide (channels wider than 16 bits, or absent)
    int bits_ = 0;
};

} // namespace platform
