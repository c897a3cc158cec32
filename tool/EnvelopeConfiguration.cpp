#include "EnvelopeConfiguration.h"

#include "ChainAcquisition.h"
#include "DisplayImage.h"

#include <velquari/Lib/Mask.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Velquari::Tool
{
	namespace
	{
		constexpr const char* kNotPositive = "row spacing {} mm, speed of sound {} mm/s and pulse frequency {} Hz "
		                                     "must be positive and finite";
		constexpr const char* kTooCoarse = "rows {:.4f} mm apart are too coarse for a {:g} MHz pulse (a quarter "
		                                   "wavelength is {:.4f} mm); beamform with more rows";
		constexpr const char* kNoAcquisition =
		    "{} carries no frame acquisition with a speed of sound and a pulse frequency";
		constexpr const char* kNoEcho = "{} holds no echo (every sample is 0, masked or NaN)";

		bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }

		/// An int16 image without a mask (a file that kept none) under the beamformer's mask of its
		/// "no value", -32768 (its values saturate at +-32767), which is no echo; null otherwise.
		/// Float "no value" is NaN, which holds no magnitude anyway.
		std::shared_ptr<SharedImage> maskInt16NoValue(const SharedImage& image)
		{
			if (image.mask() || image.descriptor().pixelType != PixelType::Int16)
				return nullptr;
			std::shared_ptr<SharedImage> masked = image.clone(true);
			masked->setMask(
			    std::make_shared<IntensityMask>(PixelType::Int16, double(std::numeric_limits<std::int16_t>::lowest())));
			return masked;
		}
	}

	EnvelopeFrequencies envelopeFrequencies(double rowSpacing, double speedOfSound, double pulseFrequency)
	{
		if (!positiveFinite(rowSpacing) || !positiveFinite(speedOfSound) || !positiveFinite(pulseFrequency))
			throw std::invalid_argument(fmt::format(kNotPositive, rowSpacing, speedOfSound, pulseFrequency));
		EnvelopeFrequencies f;
		f.rowSpacing = rowSpacing;
		f.wavelength = speedOfSound / pulseFrequency;
		if (rowSpacing > f.wavelength / 4)
			throw std::invalid_argument(fmt::format(kTooCoarse, rowSpacing, pulseFrequency / 1e6, f.wavelength / 4));
		f.samplingFrequency = speedOfSound / (2 * rowSpacing);
		f.demodulationFrequency = pulseFrequency;
		return f;
	}

	EnvelopeSettings envelopeSettings(const SharedImage& beamformed, const DataComponentList& components,
	                                  const std::string& what)
	{
		const DataComponentBase* acquisition = components.byId("FrameAcquisition");
		Properties persisted;
		if (acquisition)
			acquisition->configuration(&persisted);
		const std::optional<ChainAcquisition> pulse = acquisition ? persistedPulse(persisted) : std::nullopt;
		if (!pulse)
			throw std::invalid_argument(fmt::format(kNoAcquisition, what));
		EnvelopeSettings settings;
		settings.frequencies =
		    envelopeFrequencies(beamformed.descriptor().spacing.y(), pulse->speedOfSound, pulse->pulseFrequency);
		const std::shared_ptr<SharedImage> masked = maskInt16NoValue(beamformed);
		if (const std::unique_ptr<MemImage> magnitude = displayMagnitude(masked ? *masked : beamformed))
		{
			const float* m = static_cast<const float*>(magnitude->data());
			for (std::size_t i = 0; i < magnitude->descriptor().pixelCount(); ++i)
				if (std::isfinite(m[i]) && m[i] > settings.referenceAmplitude)
					settings.referenceAmplitude = m[i];
		}
		if (!(settings.referenceAmplitude > 0))
			throw std::invalid_argument(fmt::format(kNoEcho, what));
		return settings;
	}

	Properties envelopeConfiguration(const EnvelopeSettings& settings, double dynamicRange)
	{
		Properties p("EnvelopeDetection");
		p.setParam("samplingFrequency", settings.frequencies.samplingFrequency / 1e6);
		p.setParam("demodulationFrequency", settings.frequencies.demodulationFrequency / 1e6);
		p.setParam("dynamicRange", dynamicRange);
		p.setParam("referenceAmplitude", settings.referenceAmplitude);
		return p;
	}

	std::string describeEnvelopeSettings(const EnvelopeSettings& settings)
	{
		const EnvelopeFrequencies& f = settings.frequencies;
		return fmt::format("rows {:.5f} mm apart (wavelength / {:.1f}): fs {:.4f} MHz, fd {:g} MHz, "
		                   "fd/fs = 2 f0 dz / c = {:.5f}; 0 dB at {:g}",
		                   f.rowSpacing, f.wavelength / f.rowSpacing, f.samplingFrequency / 1e6,
		                   f.demodulationFrequency / 1e6, f.demodulationFrequency / f.samplingFrequency,
		                   settings.referenceAmplitude);
	}
}
