#include "console/pc_keys.h"

namespace {

// Second codes of the PC keyboard: plain, with Shift, with Ctrl, with Alt.
constexpr int kCodes[kPcKeyCount][4] = {
    {59, 84, 94, 104},   {60, 85, 95, 105},   {61, 86, 96, 106},    {62, 87, 97, 107},
    {63, 88, 98, 108},   {64, 89, 99, 109},   {65, 90, 100, 110},   {66, 91, 101, 111},
    {67, 92, 102, 112},  {68, 93, 103, 113},  {133, 135, 137, 139}, {134, 136, 138, 140},
    {71, 71, 119, 151},  {72, 72, 141, 152},  {73, 73, 132, 153},   {75, 75, 115, 155},
    {77, 77, 116, 157},  {79, 79, 117, 159},  {80, 80, 145, 160},   {81, 81, 118, 161},
    {82, 82, 146, 162},  {83, 83, 147, 163},
};

}  // namespace

int pc_second_code(PcKey key, KeyModifier modifier) {
  return key == kNotAPcKey ? 0 : kCodes[key][modifier];
}
