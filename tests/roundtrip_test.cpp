// A tone through the test encoder and back through quillmere.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.hpp"

// Each byte order takes the same tone through ima_encode, wem_file and convert, then judges the
// WAV twice: sample for sample against ima_reference_decode, and by its error against the tone.
// The ASSERTs leave the whole test, so a failure under RIFF keeps RIFX from running.
TEST(RoundTrip, StereoToneIsExactAndClean) {
    const unsigned rate = 48000, block_size = 72;
    const std::vector<int16_t> tone =
        stereo_tone(rate, rate, 440.0, 660.0, 0.5);
    for (const bool be : {false, true}) {
        SCOPED_TRACE(be ? "RIFX" : "RIFF");
        const bytes payload = ima_encode(tone, 2, block_size, be);
        const bytes wem = wem_file(be, 2, block_size, payload, rate);
        bytes wav;
        const run_result r = convert(wem, &wav);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");

        // Bit-exact against the reference decoder...
        const std::vector<int16_t> decoded =
            ima_reference_decode(payload, be, 2, block_size);
        ASSERT_EQ(wav.size(), 44 + 2 * decoded.size());
        EXPECT_EQ(bytes(wav.begin() + 44, wav.end()), pcm_bytes(decoded));

        // ...and close to the source.
        double signal = 0, noise = 0;
        for (size_t i = 0; i < tone.size(); ++i) {
            const int16_t got =
                static_cast<int16_t>(read_16_le_of(wav, 44 + 2 * i));
            signal += double(tone[i]) * tone[i];
            // The difference can reach 65535, whose square does not fit a 32-bit int, so one
            // factor becomes a double first.
            noise += double(got - tone[i]) * (got - tone[i]);
        }
        const double snr_db = 10 * std::log10(signal / noise);
        RecordProperty("snr_db", std::to_string(snr_db));
        // 40 dB means the tone's power is 10,000 times that of the error.
        EXPECT_GT(snr_db, 40.0);
    }
}
