#pragma once

#include <velquari/Lib/MemImage.h>

#include <cstdint>

namespace Velquari::US
{
	/// One-dimensional sampled signals as small float images: FIR taps and carriers.
	///
	/// Every result has extent 1 on every axis except `dimension` (0 = x, 1 = y, 2 = z), which holds
	/// the samples (sample i at coordinate i); that axis has the spacing 1 / `samplingFrequency` (s
	/// when the frequency is in Hz), the others 1. Frequencies only enter as ratios to
	/// `samplingFrequency`, so any unit shared by all of them works (the callers use Hz).
	/// Stateless; callable from any thread.
	namespace Signal
	{
		/// Stored as int32; the values are persisted by the channel filter's "filterType".
		enum class FilterType : std::int32_t
		{
			Lowpass = 0,
			Highpass = 1,
			Bandpass = 2
		};

		/// Hamming-windowed sinc taps, `length` of them, not normalised (their sum is what the
		/// windowed sinc gives). Low-pass uses `upperCutoff` only, high-pass `lowerCutoff` only,
		/// band-pass both. A single tap is the centre tap with window weight 1.
		/// Throws std::invalid_argument for an even `length` ("Even filter length is not supported.
		/// Given length: {}"), a negative one, a `type` outside the enumeration or a `dimension`
		/// outside 0 to 2.
		TypedImage<float> createFirFilter(FilterType type, float samplingFrequency, float lowerCutoff,
		                                  float upperCutoff, int length, int dimension);

		/// `count` samples of amplitude * cos(theta_i), with theta_i = i / samplingFrequency *
		/// 2 pi frequency + phase (rad) in single precision. Throws std::invalid_argument for a
		/// negative `count` or a `dimension` outside 0 to 2.
		TypedImage<float> sinusoidReal(float samplingFrequency, float frequency, int count, float amplitude,
		                               float phase, int dimension);

		/// Two channels per sample: amplitude * (cos(theta_i), sin(theta_i)) with theta_i as for
		/// `sinusoidReal`; a negative `frequency` flips the sine channel (mixing with exp(-i w t)).
		TypedImage<float> sinusoidComplex(float samplingFrequency, float frequency, int count, float amplitude,
		                                  float phase, int dimension);
	}
}
