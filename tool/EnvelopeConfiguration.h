#pragma once

#include <velquari/Core/Properties.h>
#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/SharedImage.h>

#include <cstdint>
#include <string>

namespace Velquari::Tool
{
	/// Envelope detection's frequencies for beamformed RF. A beamformed column is sampled in depth,
	/// not in time: one row of spacing dz (mm) is a round trip of 2 dz / c, so the echo of a pulse
	/// of centre frequency f0 turns by fd / fs = 2 f0 dz / c per row. The frequencies state that
	/// ratio as fs = c / (2 dz) and fd = f0.
	struct EnvelopeFrequencies
	{
		double rowSpacing = 0;             ///< dz, mm
		double wavelength = 0;             ///< c / f0, mm
		double samplingFrequency = 0;      ///< fs, Hz
		double demodulationFrequency = 0;  ///< fd, Hz
	};

	/// fs and fd for rows `rowSpacing` mm apart, speed of sound `speedOfSound` mm/s and pulse
	/// frequency `pulseFrequency` Hz. Throws std::invalid_argument when a value is not positive
	/// and finite, or the rows are more than a quarter wavelength apart (the envelope cannot be
	/// recovered from them).
	EnvelopeFrequencies envelopeFrequencies(double rowSpacing, double speedOfSound, double pulseFrequency);

	/// Envelope detection's settings for one beamformed RF image.
	struct EnvelopeSettings
	{
		EnvelopeFrequencies frequencies;
		/// 0 dB: the largest magnitude of the envelope that envelope detection computes of the
		/// image (every slice; samples masked or holding the beamformer's "no value", -32768 or
		/// NaN, left out), as the value that log compression, comparing in single precision, reads
		/// at or above it.
		double referenceAmplitude = 0;
		/// The int16 samples at the beamformer's bound, +-32767: echoes clipped, whose true peak
		/// lies above 0 dB.
		std::uint64_t clippedSamples = 0;
	};

	/// The settings for `beamformed`, a beamformed RF image whose frame acquisition is among
	/// `components` (read through its persisted "speedOfSound" and "pulseFrequency", or those of
	/// its events when it was saved as events, so any module's acquisition type will do): the
	/// frequencies from its row spacing (y), and 0 dB at its envelope's largest magnitude, measured
	/// by running "Envelope Detection" of a loaded plug-in on it. Throws std::invalid_argument
	/// naming `what` when there is no acquisition with both values, the frequencies are refused,
	/// no plug-in offers envelope detection or it refuses the image, or no sample holds an echo.
	EnvelopeSettings envelopeSettings(const SharedImage& beamformed, const DataComponentList& components,
	                                  const std::string& what);

	/// The configuration of "EnvelopeDetection" with `settings`, log-compressed to 8-bit over
	/// `dynamicRange` dB (frequencies in MHz, as the algorithm reads them).
	Properties envelopeConfiguration(const EnvelopeSettings& settings, double dynamicRange);

	/// One line for users: the row spacing against the wavelength, fs, fd, fd / fs and 0 dB.
	std::string describeEnvelopeSettings(const EnvelopeSettings& settings);
}
