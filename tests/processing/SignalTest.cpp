/*
 * Checks Signal::createFirFilter and the carrier generators sinusoidReal and sinusoidComplex
 * against closed forms evaluated in double precision here. FIR taps are compared with a
 * Hamming-windowed ideal filter for the low-, high- and band-pass types and several odd lengths.
 * Other filter tests cover degenerate cut-offs, a single tap, the axis the taps lie along, and the
 * exact invalid-argument messages. Carriers are compared sample by sample with cos and sin of the
 * phase, using a tolerance that grows with the phase. Separate tests cover negative and zero
 * frequencies, the output axis and a zero sample count.
 */
#include "processing/Signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velquari::US
{
	namespace
	{
		using Signal::FilterType;

		constexpr double kPi = 3.14159265358979323846;

		/// Hamming-windowed ideal filter, written from the textbook definition: the ideal band
		/// [f1, f2] (cycles per sample) has h[m] = (sin(2 pi f2 m) - sin(2 pi f1 m)) / (pi m),
		/// h[0] = 2 (f2 - f1); a high-pass is a unit impulse minus the low-pass at f1.
		std::vector<double> referenceTaps(FilterType type, double fs, double lower, double upper, int n)
		{
			// Cut-offs become cycles per sample: for example 1.25 MHz at 20 MHz is 0.0625.
			const double lo = lower / fs;
			const double hi = upper / fs;
			// At m = 0 the sinc's limit 2f replaces the 0 / 0 of the general formula.
			const auto lowpass = [](double f, double m) { return m == 0 ? 2 * f : std::sin(2 * kPi * f * m) / (kPi * m); };
			std::vector<double> taps(static_cast<std::size_t>(n));
			for (int i = 0; i < n; ++i)
			{
				// Tap offsets are centred: n = 7 gives m = -3 … 3, whole numbers for every odd n.
				const double m = i - (n - 1) / 2.0;
				double h = 0;
				if (type == FilterType::Lowpass)
					h = lowpass(hi, m);
				else if (type == FilterType::Highpass)
					h = (m == 0 ? 1.0 : 0.0) - lowpass(lo, m);
				else
					h = lowpass(hi, m) - lowpass(lo, m);
				// The window spans n - 1 intervals, so both end taps weigh 0.54 - 0.46 = 0.08 and
				// the centre weighs 1. n = 1 is handled apart because n - 1 would be a zero
				// divisor.
				const double window = n == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2 * kPi * i / (n - 1));
				taps[std::size_t(i)] = h * window;
			}
			return taps;
		}

		// Puts index i on the requested axis with 0 on the others, so a filter laid along y or z
		// can be read like one along x.
		float sampleAlong(const TypedImage<float>& image, int dimension, int i, int channel = 0)
		{
			int p[3] = {0, 0, 0};
			p[dimension] = i;
			return image.at(p[0], p[1], p[2], channel);
		}

		const char* typeName(FilterType type)
		{
			return type == FilterType::Lowpass ? "low-pass" : type == FilterType::Highpass ? "high-pass" : "band-pass";
		}
	}

	TEST(SignalTest, FirTapsMatchTheWindowedSincForEveryTypeAndSeveralLengths)
	{
		const float fs = 20e6f;
		for (FilterType type : {FilterType::Lowpass, FilterType::Highpass, FilterType::Bandpass})
			for (int n : {1, 3, 7, 51, 101})
			{
				// The lower cut-off is used by the high-pass, the upper by the low-pass, and both
				// by the band-pass. The final 0 lays the taps along x. With 1.25 and 8.75 MHz at
				// 20 MHz the centre taps are 0.125 (low-pass is 2 * 0.4375 = 0.875), 0.875 and
				// 0.75. A tolerance of 2e-7 covers float rounding of values this size.
				const TypedImage<float> taps = Signal::createFirFilter(type, fs, 1.25e6f, 8.75e6f, n, 0);
				ASSERT_EQ(taps.descriptor().dimensions(), Eigen::Vector3i(n, 1, 1));
				const std::vector<double> expected = referenceTaps(type, fs, 1.25e6, 8.75e6, n);
				for (int i = 0; i < n; ++i)
					EXPECT_NEAR(taps.at(i, 0), expected[std::size_t(i)], 2e-7)
					    << typeName(type) << ", " << n << " taps, tap " << i;
			}
	}

	TEST(SignalTest, LowpassTapsAreSymmetricWithTheCentreTapAndSpacingOfTheSamplingFrequency)
	{
		const float fs = 40e6f;
		const float fc = 3e6f;
		const TypedImage<float> taps = Signal::createFirFilter(FilterType::Lowpass, fs, 0, fc, 51, 0);
		EXPECT_EQ(taps.descriptor().pixelType, PixelType::Float);
		EXPECT_EQ(taps.descriptor().channels, 1);
		// The tap spacing along x is one sample period, 1 / 40 MHz = 25 ns, in seconds. The other
		// axes keep 1.
		EXPECT_DOUBLE_EQ(taps.descriptor().spacing.x(), 1.0 / 40e6);
		EXPECT_EQ(taps.descriptor().spacing.y(), 1.0);
		EXPECT_EQ(taps.descriptor().spacing.z(), 1.0);
		// The centre tap is 2 fc / fs = 2 * 3 / 40 = 0.15, with window weight 1.
		EXPECT_FLOAT_EQ(taps.at(25, 0), 2 * 3.0f / 40.0f);
		for (int i = 0; i < 25; ++i)
			EXPECT_FLOAT_EQ(taps.at(i, 0), taps.at(50 - i, 0)) << "tap " << i;
		// End taps carry the window weight 0.08.
		const double l = -25;
		// Tap 0 sits at offset m = 0 - 25 = -25.
		EXPECT_NEAR(taps.at(0, 0), 0.08 * std::sin(2 * kPi * (3.0 / 40.0) * l) / (kPi * l), 1e-9);
	}

	TEST(SignalTest, DegenerateCutoffsGiveImpulsesAndZeros)
	{
		const float fs = 20e6f;
		// A high-pass with lower cut-off 0 is an impulse at the centre, tap 5 of 11. A low-pass
		// with upper cut-off 0 and a band of zero width give all zeros. A band starting at 0 must
		// equal the low-pass at its upper end bit for bit, so these comparisons are exact.
		const TypedImage<float> impulse = Signal::createFirFilter(FilterType::Highpass, fs, 0, 5e6f, 11, 0);
		const TypedImage<float> zeroLowpass = Signal::createFirFilter(FilterType::Lowpass, fs, 1e6f, 0, 11, 0);
		const TypedImage<float> equalBand = Signal::createFirFilter(FilterType::Bandpass, fs, 3e6f, 3e6f, 11, 0);
		const TypedImage<float> bandFromZero = Signal::createFirFilter(FilterType::Bandpass, fs, 0, 3e6f, 11, 0);
		const TypedImage<float> lowpass = Signal::createFirFilter(FilterType::Lowpass, fs, 0, 3e6f, 11, 0);
		for (int i = 0; i < 11; ++i)
		{
			EXPECT_EQ(impulse.at(i, 0), i == 5 ? 1.0f : 0.0f) << i;
			EXPECT_EQ(zeroLowpass.at(i, 0), 0.0f) << i;
			EXPECT_EQ(equalBand.at(i, 0), 0.0f) << i;
			EXPECT_EQ(bandFromZero.at(i, 0), lowpass.at(i, 0)) << i;
		}
	}

	TEST(SignalTest, ASingleTapIsTheCentreTapWithoutNaN)
	{
		const float fs = 20e6f;
		const struct
		{
			FilterType type;
			float expected;
		} rows[] = {{FilterType::Lowpass, 2 * 0.25f}, {FilterType::Highpass, 1 - 2 * 0.05f}, {FilterType::Bandpass, 0.4f}};
		for (const auto& row : rows)
		{
			const TypedImage<float> taps = Signal::createFirFilter(row.type, fs, 1e6f, 5e6f, 1, 0);
			ASSERT_EQ(taps.size(), 1u);
			// A window with n - 1 in its divisor would give 0 / 0 here, so the tap is also checked
			// for NaN.
			EXPECT_FALSE(std::isnan(taps.at(0, 0))) << typeName(row.type);
			EXPECT_FLOAT_EQ(taps.at(0, 0), row.expected) << typeName(row.type);
		}
	}

	TEST(SignalTest, TapsLieAlongTheRequestedDimension)
	{
		for (int dimension : {0, 1, 2})
		{
			const TypedImage<float> along = Signal::createFirFilter(FilterType::Bandpass, 20e6f, 1e6f, 4e6f, 9, dimension);
			const TypedImage<float> onX = Signal::createFirFilter(FilterType::Bandpass, 20e6f, 1e6f, 4e6f, 9, 0);
			Eigen::Vector3i extents = Eigen::Vector3i::Ones();
			// Example: dimension 1 expects extents (1, 9, 1) and spacing (1, 5e-8, 1).
			extents[dimension] = 9;
			EXPECT_EQ(along.descriptor().dimensions(), extents) << dimension;
			Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
			// 20e6f is widened from float, so the expected spacing matches the float sampling
			// frequency actually passed.
			spacing[dimension] = 1.0 / double(20e6f);
			EXPECT_EQ(along.descriptor().spacing, spacing) << dimension;
			for (int i = 0; i < 9; ++i)
				EXPECT_EQ(sampleAlong(along, dimension, i), onX.at(i, 0)) << dimension << ", " << i;
		}
	}

	TEST(SignalTest, InvalidArgumentsThrowWithTheirMessages)
	{
		const struct
		{
			FilterType type;
			int length;
			int dimension;
			std::string message;
		} rows[] = {
		    {FilterType::Lowpass, 50, 0, "Even filter length is not supported. Given length: 50"},
		    {FilterType::Lowpass, 4, 0, "Even filter length is not supported. Given length: 4"},
		    {FilterType::Lowpass, 0, 0, "Even filter length is not supported. Given length: 0"},
		    {FilterType::Lowpass, -2, 0, "Even filter length is not supported. Given length: -2"},
		    {FilterType::Lowpass, -3, 0, "Filter length must be positive. Given length: -3"},
		    {FilterType(3), 51, 0, "Unknown filter type 3: expected 0 (Lowpass), 1 (Highpass) or 2 (Bandpass)"},
		    {FilterType(-1), 51, 0, "Unknown filter type -1: expected 0 (Lowpass), 1 (Highpass) or 2 (Bandpass)"},
		    {FilterType::Bandpass, 51, 3, "Signal dimension must be 0, 1 or 2. Given dimension: 3"},
		};
		for (const auto& row : rows)
		{
			// Only std::invalid_argument is caught; another exception type escapes and fails the
			// test.
			try
			{
				Signal::createFirFilter(row.type, 20e6f, 1e6f, 4e6f, row.length, row.dimension);
				ADD_FAILURE() << "no exception for: " << row.message;
			}
			catch (const std::invalid_argument& e)
			{
				EXPECT_EQ(std::string(e.what()), row.message);
			}
		}
		// The arguments are sampling frequency, frequency, sample count, amplitude, phase and
		// dimension, so these pass a count of -1 and a dimension of -1.
		EXPECT_THROW(Signal::sinusoidReal(20e6f, 1e6f, -1, 1, 0, 0), std::invalid_argument);
		EXPECT_THROW(Signal::sinusoidComplex(20e6f, 1e6f, 4, 1, 0, -1), std::invalid_argument);
	}

	TEST(SignalTest, CarriersMatchTheirClosedForms)
	{
		const float fs = 20e6f;
		const struct
		{
			float frequency, amplitude, phase;
		} rows[] = {{5e6f, 1, 0}, {-5e6f, 2, 0}, {1.3e6f, 0.5f, 0.7f}, {7e6f, 3, -1.2f}};
		const int count = 200;
		for (const auto& row : rows)
		{
			const TypedImage<float> real = Signal::sinusoidReal(fs, row.frequency, count, row.amplitude, row.phase, 0);
			const TypedImage<float> complex = Signal::sinusoidComplex(fs, row.frequency, count, row.amplitude, row.phase, 0);
			ASSERT_EQ(real.descriptor().channels, 1);
			ASSERT_EQ(complex.descriptor().channels, 2);
			ASSERT_EQ(complex.descriptor().dimensions(), Eigen::Vector3i(count, 1, 1));
			for (int i = 0; i < count; ++i)
			{
				// The reference phase is computed in double from the same float inputs.
				const double theta = 2 * kPi * double(row.frequency) * i / double(fs) + double(row.phase);
				// Single-precision phase: its error grows with the phase itself.
				const double tolerance = row.amplitude * (2e-6 + 2e-7 * std::abs(theta));
				const double c = row.amplitude * std::cos(theta);
				const double s = row.amplitude * std::sin(theta);
				EXPECT_NEAR(real.at(i, 0), c, tolerance) << "f " << row.frequency << ", sample " << i;
				EXPECT_NEAR(complex.at(i, 0, 0, 0), c, tolerance) << "f " << row.frequency << ", sample " << i;
				EXPECT_NEAR(complex.at(i, 0, 0, 1), s, tolerance) << "f " << row.frequency << ", sample " << i;
			}
		}
	}

	TEST(SignalTest, ANegativeFrequencyFlipsOnlyTheSineChannel)
	{
		const TypedImage<float> up = Signal::sinusoidComplex(20e6f, 3e6f, 64, 2, 0, 0);
		const TypedImage<float> down = Signal::sinusoidComplex(20e6f, -3e6f, 64, 2, 0, 0);
		for (int i = 0; i < 64; ++i)
		{
			// Exact equality: negating the frequency may change only the sine channel's sign.
			EXPECT_EQ(down.at(i, 0, 0, 0), up.at(i, 0, 0, 0)) << i;
			EXPECT_EQ(down.at(i, 0, 0, 1), -up.at(i, 0, 0, 1)) << i;
		}
	}

	TEST(SignalTest, AZeroFrequencyCarrierIsConstant)
	{
		const TypedImage<float> carrier = Signal::sinusoidComplex(20e6f, 0, 16, 1.5f, 0, 0);
		for (int i = 0; i < 16; ++i)
		{
			// cos 0 * 1.5 and sin 0 * 1.5 are exact, so the values are compared with ==.
			EXPECT_EQ(carrier.at(i, 0, 0, 0), 1.5f) << i;
			EXPECT_EQ(carrier.at(i, 0, 0, 1), 0.0f) << i;
		}
	}

	TEST(SignalTest, CarriersLieAlongTheRequestedDimension)
	{
		// 1 MHz at 10 MHz is 0.1 cycles per sample, which gives the 2π * 0.1 * i phase step below.
		// Dimension 1 puts the 12 samples along y.
		const TypedImage<float> real = Signal::sinusoidReal(10e6f, 1e6f, 12, 1, 0.3f, 1);
		EXPECT_EQ(real.descriptor().dimensions(), Eigen::Vector3i(1, 12, 1));
		EXPECT_EQ(real.descriptor().spacing, Eigen::Vector3d(1, 1.0 / double(10e6f), 1));
		const TypedImage<float> complex = Signal::sinusoidComplex(10e6f, 1e6f, 12, 1, 0.3f, 2);
		EXPECT_EQ(complex.descriptor().dimensions(), Eigen::Vector3i(1, 1, 12));
		for (int i = 0; i < 12; ++i)
		{
			EXPECT_NEAR(real.at(0, i), std::cos(2 * kPi * 0.1 * i + 0.3), 2e-6) << i;
			EXPECT_NEAR(complex.at(0, 0, i, 1), std::sin(2 * kPi * 0.1 * i + 0.3), 2e-6) << i;
		}
		// A count of 0 gives an empty image rather than a throw, unlike the count of -1 above.
		EXPECT_EQ(Signal::sinusoidReal(10e6f, 1e6f, 0, 1, 0, 0).size(), 0u);
	}
}
