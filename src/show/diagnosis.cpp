#include "console/console.h"
#include "show/show.h"

const char doctor_prefix[] = "The doctor at vusk research says : ";

// Ordered from reassuring to grim; the walk round the ring favours the front.
const char* const verdicts[verdict_count] = {
    "dont worry about it\n",
    "don't worry too much\n",
    "watch out, but I think you're safe\n",
    "It's possible, but I don't think you have it\n",
    "I can't decide, test again\n",
    "theres a 50 percent chance you have it\n",
    "hmmm its not looking good for you\n",
    "have you been feeling alright lately?\n",
    "I hope you have your will written\n",
    "time to tell your family and friends\n",
    "oh no! you have one week to live\n",
};

namespace {

// xorshift32: full period over the non-zero 32-bit states, 32-bit
// arithmetic only, so the DOS build needs no helper routines.
uint32_t generator_state = 1;

// Spreads a 16-bit seed over all 32 bits so that neighbouring seeds (runs a
// second apart) start far apart in the sequence.
uint32_t mix_seed(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Days from 1970-01-01 to a civil date in the proleptic Gregorian calendar.
uint32_t days_since_1970(uint16_t year, uint8_t month, uint8_t day) {
    const uint32_t y = month <= 2 ? year - 1u : year;
    const uint32_t era = y / 400;
    const uint32_t year_of_era = y - era * 400;
    const uint32_t shifted_month = month > 2 ? month - 3u : month + 9u;
    const uint32_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    const uint32_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

} // namespace

uint32_t calendar_seconds(const DosDateTime& when) {
    const uint32_t days = days_since_1970(when.year, when.month, when.day);
    return days * 86400u + when.hour * 3600u + when.minute * 60u + when.second;
}

void seed_generator(uint16_t seed) {
    generator_state = mix_seed(0x9E3779B9u ^ seed);
    if (generator_state == 0) {
        generator_state = 0x9E3779B9u;
    }
}

void seed_random() {
    const DosDateTime now = dos_date_time();
    seed_generator(static_cast<uint16_t>(calendar_seconds(now)));
}

uint16_t next_random() {
    uint32_t x = generator_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    generator_state = x;
    return static_cast<uint16_t>(x >> 17);
}

int random_below_11() {
    return static_cast<int>((static_cast<uint32_t>(next_random()) * 11u) >> 15);
}

namespace {

int walk_the_ring() {
    int position = 0;
    while (random_below_11() != position) {
        position = position == verdict_count - 1 ? 0 : position + 1;
    }
    return position;
}

} // namespace

int draw_verdict() {
    console_write(verdicts[walk_the_ring()]);
    return 0;
}

int verdict_for_seed(uint16_t seed) {
    seed_generator(seed);
    return walk_the_ring();
}
