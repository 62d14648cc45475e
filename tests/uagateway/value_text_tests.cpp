// The text a polled value is shown as, and the real a requested value stands for.
#include <cmath>
#include <limits>
#include <optional>

#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include "uagateway/opc_zeb_worker.hpp"

namespace uagateway {
namespace {

// Each real must show with the shortest digits that read back as the same double. Decimal
// exponents from -4 to 15 print positionally and always keep a fractional digit, as in "1.0" and
// "1000000000000000.0". All others use exponent form with a sign and at least two exponent digits,
// as in "1e-05" and "1e-300".
TEST(ValueText, RealsUseShortestDigitsPositionalOnlyForExponentsMinus4To15) {
    // Edge cases: the sign of -0.0 is kept; 0.1 + 0.2 needs all 17 digits to round-trip; 1.1f
    // widened to double shows the float's rounding error; infinities and NaN print in lower case.
    const std::vector<std::pair<double, const char*>> cases{
        {1.0, "1.0"},
        {0.25, "0.25"},
        {31.5, "31.5"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {-2.5e-300, "-2.5e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {static_cast<double>(1.1f), "1.100000023841858"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    // Each value goes in with status 0, so only the value decides the text.
    for (const auto& [x, text] : cases)
        EXPECT_EQ(value_text({.value = x, .status = 0}).toStdString(), text) << x;
}

TEST(ValueText, IntegersTruthValuesTextsAndValuesWithoutData) {
    EXPECT_EQ(value_text({.value = std::int64_t{-42}, .status = 0}), "-42");
    // The value is above 2^53 and is not representable as a double, so the exact digits show that
    // an int64 is printed without passing through a double.
    EXPECT_EQ(value_text({.value = std::int64_t{9007199254740993}, .status = 0}),
              "9007199254740993");
    // Truth values are capitalised.
    EXPECT_EQ(value_text({.value = true, .status = 0}), "True");
    EXPECT_EQ(value_text({.value = false, .status = 0}), "False");
    // A UTF-8 string comes through unchanged, and the "1.0" inside it is not reformatted as a
    // real.
    EXPECT_EQ(value_text({.value = std::string("grüße 1.0"), .status = 0}),
              QString::fromUtf8("grüße 1.0"));
    // Without data the text comes from the status: a status with a known name shows that name.
    EXPECT_EQ(value_text({.value = std::monostate{}, .status = 0x80340000}), "BadNodeIdUnknown");
    // A status without a name shows as 0x followed by eight upper-case hex digits.
    EXPECT_EQ(value_text({.value = std::monostate{}, .status = 0x80FE0000}), "0x80FE0000");
}

// Text is trimmed of blanks and must then match a decimal real in full, with an optional single
// sign, fraction and exponent. A comma, trailing characters, hex, a doubled sign or a blank after
// the sign all fail. Overflow such as "1e999" yields infinity, not failure. Numeric variants
// convert directly, with true as 1. A null variant or a list gives nullopt.
TEST(ToReal, RequestedValuesAreReadAsDecimalRealsWithBlanksAround) {
    const std::vector<std::pair<QVariant, std::optional<double>>> cases{
        {QVariant(" 3.5 "), 3.5},
        {QVariant("\t1e3\n"), 1000.0},
        {QVariant("+2"), 2.0},
        {QVariant("-.5"), -0.5},
        {QVariant("5."), 5.0},
        {QVariant("1E-3"), 0.001},
        {QVariant("1e999"), std::numeric_limits<double>::infinity()},
        {QVariant("abc"), std::nullopt},
        {QVariant(""), std::nullopt},
        {QVariant("   "), std::nullopt},
        {QVariant("1,5"), std::nullopt},
        {QVariant("3.5x"), std::nullopt},
        {QVariant("+-3"), std::nullopt},
        {QVariant("- 3"), std::nullopt},
        {QVariant("0x10"), std::nullopt},
        {QVariant(7), 7.0},
        {QVariant(2.25), 2.25},
        {QVariant(true), 1.0},
        {QVariant(qlonglong{-9}), -9.0},
        {QVariant(), std::nullopt},
        {QVariant(QStringList{"1"}), std::nullopt},
    };
    // Comparing optionals checks both presence and value; NaN never compares equal, so it is
    // checked on its own below.
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(to_real(value), expected) << value.toString().toStdString();
    EXPECT_TRUE(std::isnan(*to_real(QVariant("nan"))));
}

// Library values convert the same way, with strings parsed like requests. An empty variant has no
// number and gives nullopt.
TEST(ToReal, PolledValuesConvertForTheArchiveUnlessTheyAreNoNumber) {
    EXPECT_EQ(to_real(zeb::ZEB_VARIANT{2.5}), 2.5);
    EXPECT_EQ(to_real(zeb::ZEB_VARIANT{std::int64_t{-3}}), -3.0);
    EXPECT_EQ(to_real(zeb::ZEB_VARIANT{true}), 1.0);
    EXPECT_EQ(to_real(zeb::ZEB_VARIANT{std::string(" 4.5 ")}), 4.5);
    EXPECT_EQ(to_real(zeb::ZEB_VARIANT{std::string("abc")}), std::nullopt);
    EXPECT_EQ(to_real(zeb::ZEB_VARIANT{}), std::nullopt);
}

}  // namespace
}  // namespace uagateway
