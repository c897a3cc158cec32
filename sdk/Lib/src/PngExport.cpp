/*
 * Renders slice 0 of a one- or two-channel image as an 8-bit grey PNG and writes it out through
 * writeOutputFile. Samples are read as doubles, with half floats decoded, and two channels
 * collapse to their magnitude. mapToGrey then maps the values to 0–255, either linearly over a
 * given or found range or in decibels below the peak. encodeGreyPng drives libpng into a byte
 * vector, catching its errors by setjmp and keeping their text in PngErrorState, and the finished
 * bytes go out in one write and commit.
 */
#include <velquari/Lib/PngExport.h>
#include <velquari/Core/OutputFile.h>

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

namespace Velquari
{
	namespace
	{
		/// IEEE 754 binary16 to float (subnormals, infinities and NaN included).
		float halfToFloat(std::uint16_t half)
		{
			// For example, 0x3C00 has exponent 15 and mantissa 0, giving 1024 x 2^-10 = 1.0.
			const int sign = half >> 15;
			const int exponent = (half >> 10) & 0x1F;
			const int mantissa = half & 0x3FF;
			float value;
			if (exponent == 0)
				value = std::ldexp(float(mantissa), -24);
			else if (exponent == 31)
				value = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
			else
				value = std::ldexp(float(mantissa + 1024), exponent - 25);
			return sign ? -value : value;
		}

		/// Sample k of pixel i of slice 0 as a double.
		std::vector<double> sliceSamples(const MemImage& image)
		{
			const ImageDescriptor& d = image.descriptor();
			// Only the first width x height x channels samples are read, which is slice 0, in the
			// order the data holds them.
			const std::size_t count = std::size_t(d.width) * d.height * d.channels;
			std::vector<double> samples(count);
			if (d.pixelType == PixelType::HalfFloat)
			{
				const auto* words = static_cast<const std::uint16_t*>(image.data());
				for (std::size_t i = 0; i < count; ++i)
					samples[i] = halfToFloat(words[i]);
			}
			else
				visitPixelType(d.pixelType, [&](auto tag) {
					const auto* values = static_cast<const typename decltype(tag)::type*>(image.data());
					for (std::size_t i = 0; i < count; ++i)
						samples[i] = double(values[i]);
				});
			return samples;
		}

		/// One value per pixel: the sample, or the magnitude of the two channels.
		std::vector<double> pixelValues(const MemImage& image)
		{
			const std::vector<double> samples = sliceSamples(image);
			if (image.descriptor().channels == 1)
				return samples;
			// Channels are interleaved in pairs; for example, (3, 4) gives 5.
			std::vector<double> values(samples.size() / 2);
			for (std::size_t i = 0; i < values.size(); ++i)
				values[i] = std::hypot(samples[2 * i], samples[2 * i + 1]);
			return values;
		}

		std::uint8_t toGrey(double t)
		{
			if (std::isnan(t))
				return 0;
			// For example, 0.5 x 255 = 127.5 rounds away from zero to 128; values outside [0, 1]
			// clamp to 0 or 255.
			return std::uint8_t(std::lround(std::clamp(t, 0.0, 1.0) * 255));
		}

		bool fail(std::string* error, const std::string& message)
		{
			if (error)
				*error = message;
			return false;
		}

		struct PngErrorState
		{
			char message[256] = {};
		};

		void onPngError(png_structp png, png_const_charp message)
		{
			auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
			// The text is copied, cut to 255 characters, before longjmp leaves the callback.
			std::snprintf(state->message, sizeof state->message, "%s", message);
			png_longjmp(png, 1);
		}

		// Warnings are dropped so that libpng prints nothing.
		void onPngWarning(png_structp, png_const_charp) {}

		void appendPngBytes(png_structp png, png_bytep data, png_size_t size)
		{
			auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
			bytes->insert(bytes->end(), data, data + size);
		}

		void flushNothing(png_structp) {}

		/// Plain C-style code only between setjmp and the end: libpng reports errors by longjmp.
		bool encodeGreyPng(std::vector<std::uint8_t>& bytes, const std::uint8_t* pixels, png_uint_32 width, png_uint_32 height,
		                  PngErrorState& state)
		{
			png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, onPngError, onPngWarning);
			if (!png)
				return false;
			png_infop info = png_create_info_struct(png);
			if (!info)
			{
				png_destroy_write_struct(&png, nullptr);
				return false;
			}
			// longjmp from onPngError lands here with a nonzero value, and both structs are freed.
			if (setjmp(png_jmpbuf(png)))
			{
				png_destroy_write_struct(&png, &info);
				return false;
			}
			png_set_write_fn(png, &bytes, appendPngBytes, flushNothing);
			png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
			             PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
			png_write_info(png, info);
			for (png_uint_32 y = 0; y < height; ++y)
				png_write_row(png, pixels + std::size_t(y) * width);
			png_write_end(png, nullptr);
			png_destroy_write_struct(&png, &info);
			return true;
		}
	}

	bool mapToGrey(const MemImage& image, const PngOptions& options, std::vector<std::uint8_t>& grey,
	               std::string* error)
	{
		const ImageDescriptor& d = image.descriptor();
		if (d.channels != 1 && d.channels != 2)
			return fail(error, fmt::format("PNG export shows 1 or 2 channels, not {}", d.channels));
		if (d.width < 1 || d.height < 1 || d.slices < 1)
			return fail(error, fmt::format("PNG export needs a non-empty slice, not {} x {} x {}", d.width, d.height,
			                               d.slices));
		const std::vector<double> values = pixelValues(image);
		std::vector<std::uint8_t> result(values.size());

		if (options.mapping == PngOptions::Mapping::Decibel)
		{
			// Written as a negation, so a NaN range fails as well.
			if (!(options.dynamicRange > 0) || !std::isfinite(options.dynamicRange))
				return fail(error, fmt::format("PNG export needs a positive dynamic range, not {} dB",
				                               options.dynamicRange));
			// Peak is taken over finite magnitudes only. For example, with a 60 dB range a value
			// at peak/10 maps to (-20 + 60) / 60 ≈ 0.667, grey 170, and values 60 dB or more below
			// the peak go black.
			double peak = 0;
			for (double v : values)
				if (std::isfinite(v))
					peak = std::max(peak, std::abs(v));
			// 0 / 0 is NaN (black): an all-zero image shows nothing.
			for (std::size_t i = 0; i < values.size(); ++i)
				result[i] = toGrey((20 * std::log10(std::abs(values[i]) / peak) + options.dynamicRange) /
				                   options.dynamicRange);
		}
		else
		{
			double low = options.minimum;
			double high = options.maximum;
			// Only both NaN asks for the range found from the data; a single NaN bound falls to
			// the error below.
			if (std::isnan(low) && std::isnan(high))
			{
				low = std::numeric_limits<double>::infinity();
				high = -low;
				for (double v : values)
					if (std::isfinite(v))
					{
						low = std::min(low, v);
						high = std::max(high, v);
					}
				// With no finite value low stays at +inf above high, so both become 0.
				if (low > high)
					low = high = 0;
			}
			else if (!std::isfinite(low) || !std::isfinite(high) || low > high)
				return fail(error, fmt::format("PNG export needs a finite range with minimum <= maximum, not [{}, {}]",
				                               low, high));
			for (std::size_t i = 0; i < values.size(); ++i)
			{
				const double v = values[i];
				// For a flat range, values below it give 0, values above give 255, equal values
				// give 128 and NaN gives 0.
				if (high > low)
					result[i] = toGrey((v - low) / (high - low));
				else
					result[i] = std::isnan(v) ? 0 : v < low ? 0 : v > high ? 255 : 128;
			}
		}
		// swap only on success, so grey is left untouched when mapping fails.
		grey.swap(result);
		return true;
	}

	namespace
	{
		/// The PNG file of `image` in memory (`path` names it in messages): the file is then
		/// written and committed as a whole, so that a failure (a full disk) leaves no partial
		/// file and never touches what was there.
		bool encodePng(const MemImage& image, const std::string& path, const PngOptions& options,
		               std::vector<std::uint8_t>& bytes, std::string* error)
		{
			std::vector<std::uint8_t> grey;
			if (!mapToGrey(image, options, grey, error))
				return false;
			PngErrorState state;
			// mapToGrey has already rejected sizes below 1, so the casts see positive values.
			if (!encodeGreyPng(bytes, grey.data(), png_uint_32(image.descriptor().width),
			                   png_uint_32(image.descriptor().height), state))
				return fail(error, fmt::format("{}: PNG writing failed: {}", path,
				                               state.message[0] ? state.message : "encoding error"));
			return true;
		}

		template <class Destination>
		bool writePngTo(const MemImage& image, const Destination& destination, const std::string& path,
		                std::string* error, const PngOptions& options)
		{
			std::vector<std::uint8_t> bytes;
			if (!encodePng(image, path, options, bytes, error))
				return false;
			std::string reason;
			if (!writeOutputFile(destination, bytes.data(), bytes.size(), &reason))
				return fail(error, fmt::format("{}: {}", path, reason));
			return true;
		}
	}

	bool writePng(const MemImage& image, const std::string& path, std::string* error, const PngOptions& options)
	{
		// The path serves both as the destination and as the name in messages.
		return writePngTo(image, path, path, error, options);
	}

	bool writePng(const MemImage& image, const OutputTarget& target, std::string* error, const PngOptions& options)
	{
		// target.given names the file in messages.
		return writePngTo(image, target, target.given, error, options);
	}
}
