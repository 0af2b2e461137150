// Numbers as the benchmarks' tables show them.
#ifndef MBPORT_BENCH_REPORT_TEXT_H_
#define MBPORT_BENCH_REPORT_TEXT_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace mb::bench {

// v with digits decimals.
inline std::string Fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// v rounded, its digits in groups of three: "1,000,010".
inline std::string Thousands(double v) {
  const std::string digits = std::to_string(static_cast<long long>(v + 0.5));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace mb::bench

#endif  // MBPORT_BENCH_REPORT_TEXT_H_
