/*
 * Checks the scalar ImgOps functors against the standard library bit for bit on a table of special
 * doubles, and pins down how max, min and abs treat NaN and signed zeros. It also checks the GLSL
 * text each functor emits. Finally it checks how detail::storeElement narrows a double into each
 * integer and float element type, and how detail::readElement widens stored elements back to
 * double. The unary and binary helpers default-construct the functor and run it over every value,
 * or every ordered pair, of the table.
 */
#include <imagemath/ImageMath.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

using namespace Velquari;
using namespace Velquari::ImageMath;

namespace
{
	using L = std::numeric_limits<double>;
	// Sixteen values: both zeros, the smallest normal and subnormal, the largest finite, epsilon,
	// ±1, ±0.5, both infinities and a NaN. checkBinary runs all 256 ordered pairs, so operand
	// order matters for max and min.
	const std::vector<double> kSpecialValues = {0.0, -0.0, L::min(), -L::min(), L::max(), -L::max(), L::denorm_min(),
	                                            -L::denorm_min(), L::epsilon(), 1.0, -1.0, 0.5, -0.5, L::infinity(),
	                                            -L::infinity(), L::quiet_NaN()};

	/// Same bits, or both NaN.
	bool same(double a, double b)
	{
		// Any two NaNs match whatever their bits, so only NaN-ness is compared for them.
		if (std::isnan(a) && std::isnan(b))
			return true;
		// Comparing bits rather than using == tells +0 from -0, so a functor that loses a zero's
		// sign fails.
		return std::memcmp(&a, &b, sizeof a) == 0;
	}

	template <class Op, class Reference>
	void checkUnary(const char* name, Reference reference)
	{
		const Op op;
		for (double a : kSpecialValues)
			EXPECT_TRUE(same(op(a), reference(a))) << name << "(" << a << ") = " << op(a) << ", std: " << reference(a);
	}

	template <class Op, class Reference>
	void checkBinary(const char* name, Reference reference)
	{
		const Op op;
		for (double a : kSpecialValues)
			for (double b : kSpecialValues)
				EXPECT_TRUE(same(op(a, b), reference(a, b)))
				    << name << "(" << a << ", " << b << ") = " << op(a, b) << ", std: " << reference(a, b);
	}
}

TEST(Functors, UnaryAgainstStdOnSpecialValues)
{
	// abs keeps -0 (and NaN): it negates only values below zero.
	checkUnary<ImgOps::abs>("abs", [](double a) { return a == 0.0 ? a : std::fabs(a); });
	// log, sqrt and pow2 must give exactly std's result on the table, including NaN for log and
	// sqrt of negatives and -infinity for log of either zero.
	checkUnary<ImgOps::log>("log", [](double a) { return std::log(a); });
	checkUnary<ImgOps::sqrt>("sqrt", [](double a) { return std::sqrt(a); });
	checkUnary<ImgOps::pow2>("pow2", [](double a) { return std::pow(a, 2.0); });
}

TEST(Functors, BinaryAgainstStdOnSpecialValues)
{
	// std::max and std::min return their first argument on ties and whenever NaN makes the comparison false.
	checkBinary<ImgOps::max>("max", [](double a, double b) { return std::max(a, b); });
	checkBinary<ImgOps::min>("min", [](double a, double b) { return std::min(a, b); });
	checkBinary<ImgOps::add>("add", std::plus<double>());
	checkBinary<ImgOps::mult>("mult", std::multiplies<double>());
	checkBinary<ImgOps::divide>("divide", std::divides<double>());
	// greater yields 1.0 or 0.0 rather than bool. Any comparison involving NaN is false, so it
	// then yields 0.0.
	checkBinary<ImgOps::greater>("greater", [](double a, double b) { return std::greater<double>()(a, b) ? 1.0 : 0.0; });
}

TEST(Functors, MaxAndMinReturnTheLeftOperandOnTiesAndNan)
{
	const double nan = L::quiet_NaN();
	EXPECT_TRUE(std::isnan(ImgOps::max()(nan, 1.0)));
	EXPECT_EQ(ImgOps::max()(1.0, nan), 1.0);
	// A tie between -0 and +0 returns the left operand, so the result carries -0's sign bit; the
	// min check below mirrors this with +0 on the left.
	EXPECT_TRUE(std::signbit(ImgOps::max()(-0.0, 0.0)));
	EXPECT_TRUE(std::isnan(ImgOps::min()(nan, 1.0)));
	EXPECT_EQ(ImgOps::min()(1.0, nan), 1.0);
	EXPECT_FALSE(std::signbit(ImgOps::min()(0.0, -0.0)));
	EXPECT_TRUE(std::signbit(ImgOps::abs()(-0.0)));
}

TEST(Functors, GlslSnippets)
{
	// Unary functions wrap the operand text without extra parentheses, while binary operators
	// parenthesise each operand so a compound operand keeps its precedence.
	EXPECT_EQ(ImgOps::abs().evalString("a"), "abs(a)");
	EXPECT_EQ(ImgOps::log().evalString("a"), "log(a)");
	EXPECT_EQ(ImgOps::sqrt().evalString("a"), "sqrt(a)");
	// pow2 emits a product of the operand with itself, so the operand text appears twice, each
	// copy parenthesised.
	EXPECT_EQ(ImgOps::pow2().evalString("x + 1"), "(x + 1)*(x + 1)");
	EXPECT_EQ(ImgOps::mult().evalString("a", "b"), "(a)*(b)");
	EXPECT_EQ(ImgOps::divide().evalString("a", "b"), "(a)/(b)");
	EXPECT_EQ(ImgOps::add().evalString("a", "b"), "(a)+(b)");
	EXPECT_EQ(ImgOps::min().evalString("a", "b"), "min((a), (b))");
	EXPECT_EQ(ImgOps::max().evalString("a", "b"), "max((a), (b))");
	// Operand text is inserted verbatim, surrounding spaces included.
	EXPECT_EQ(ImgOps::greater().evalString(" a", "b "), "greaterThan(( a), (b ))");
}

TEST(ElementStore, IntegersRoundHalfAwayFromZeroAndKeepTheLowBits)
{
	const double nan = L::quiet_NaN();
	// Worked rows: -2.5 rounds to -3, which is 253 as uint8 (256 - 3), 65533 as uint16 and
	// 4294967293 as uint32. 127.5 rounds to 128, which wraps to -128 in int8. 32768 wraps to
	// -32768 in int16.
	struct Case
	{
		double value;
		int u8, i8, u16, i16;
		std::int64_t i32, u32;
	};
	// Expected values: the rounded value modulo 2^n (NaN and beyond 32 bits: the lowest 32-bit integer).
	const Case cases[] = {
	    {2.5, 3, 3, 3, 3, 3, 3},
	    {-2.5, 253, -3, 65533, -3, -3, 4294967293},
	    {255.5, 0, 0, 256, 256, 256, 256},
	    {-0.5, 255, -1, 65535, -1, -1, 4294967295},
	    {127.5, 128, -128, 128, 128, 128, 128},
	    {32768.0, 0, 0, 32768, -32768, 32768, 32768},
	    {2147483647.4, 255, -1, 65535, -1, 2147483647, 2147483647},
	    {2147483648.0, 0, 0, 0, 0, -2147483648LL, 2147483648LL},
	    {4294967295.0, 0, 0, 0, 0, -2147483648LL, 4294967295LL},
	    {4294967296.0, 0, 0, 0, 0, -2147483648LL, 0},
	    {-2147483648.0, 0, 0, 0, 0, -2147483648LL, 2147483648LL},
	    {nan, 0, 0, 0, 0, -2147483648LL, 0},
	    {L::infinity(), 0, 0, 0, 0, -2147483648LL, 0},
	    {-L::infinity(), 0, 0, 0, 0, -2147483648LL, 0},
	    {L::max(), 0, 0, 0, 0, -2147483648LL, 0},
	};
	// Past the int32 range, NaN and both infinities give -2^31 in int32, whose low 8 and 16 bits
	// are 0. uint32 keeps 2147483648 to 4294967295 as rounded and gives 0 from 4294967296 on.
	for (const Case& c : cases)
	{
		// Results are widened to int or int64 before comparing, so 8-bit types print as numbers
		// and uint32 values above 2^31 compare exactly.
		EXPECT_EQ(int(ImageMath::detail::storeElement<std::uint8_t>(c.value)), c.u8) << c.value;
		EXPECT_EQ(int(ImageMath::detail::storeElement<std::int8_t>(c.value)), c.i8) << c.value;
		EXPECT_EQ(int(ImageMath::detail::storeElement<std::uint16_t>(c.value)), c.u16) << c.value;
		EXPECT_EQ(int(ImageMath::detail::storeElement<std::int16_t>(c.value)), c.i16) << c.value;
		EXPECT_EQ(std::int64_t(ImageMath::detail::storeElement<std::int32_t>(c.value)), c.i32) << c.value;
		EXPECT_EQ(std::int64_t(ImageMath::detail::storeElement<std::uint32_t>(c.value)), c.u32) << c.value;
	}
	// Float stores round the double to the nearest float, keep -0's sign and overflow 1e300 to
	// infinity.
	EXPECT_EQ(ImageMath::detail::storeElement<float>(0.1), 0.1f);
	EXPECT_TRUE(std::signbit(ImageMath::detail::storeElement<float>(-0.0)));
	EXPECT_TRUE(std::isinf(ImageMath::detail::storeElement<float>(1e300)));
}

TEST(ElementRead, WidensEveryTypeExactly)
{
	const std::uint32_t u32 = 4294967295u;
	const std::int8_t i8 = -128;
	// The inputs are IEEE half-precision bit patterns (sign, 5-bit exponent with bias 15, 10-bit
	// mantissa). 0xc000 is -2, 0x7c00 is +infinity, and 0x0001 is the smallest subnormal, 2^-24.
	const std::uint16_t halfMinusTwo = 0xc000;
	const std::uint16_t halfInfinity = 0x7c00;
	const std::uint16_t halfSubnormal = 0x0001;
	// Index 0 selects the first element behind the pointer; the largest uint32 and the lowest int8
	// must arrive unchanged.
	EXPECT_EQ(ImageMath::detail::readElement(PixelType::UInt32, &u32, 0), 4294967295.0);
	EXPECT_EQ(ImageMath::detail::readElement(PixelType::Int8, &i8, 0), -128.0);
	EXPECT_EQ(ImageMath::detail::readElement(PixelType::HalfFloat, &halfMinusTwo, 0), -2.0);
	EXPECT_EQ(ImageMath::detail::readElement(PixelType::HalfFloat, &halfInfinity, 0), L::infinity());
	EXPECT_EQ(ImageMath::detail::readElement(PixelType::HalfFloat, &halfSubnormal, 0), std::ldexp(1.0, -24));
}
