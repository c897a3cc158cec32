#include "EnvelopeConfiguration.h"

#include "ChainAcquisition.h"

#include "bmode/ReferenceAmplitude.h"
#include "bmode/UnmaskedMagnitudes.h"

#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/Mask.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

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
		constexpr const char* kNoDetection =
		    "{} cannot be measured: no plug-in loaded offers \"Envelope Detection\"";
		constexpr const char* kDetectionRefused = "envelope detection refused {}";

		/// The display name the stream executors create envelope detection by, too.
		constexpr const char* kEnvelopeDetection = "Envelope Detection";
		/// The modality of the image sets envelope detection takes (ultrasound).
		constexpr int kUltrasoundModality = 4;

		bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }

		/// The largest magnitude among the pixels of `iq` its mask leaves, computed as log
		/// compression computes the magnitude it compares with the reference.
		double largestMagnitude(const SharedImage& iq)
		{
			double largest = 0;
			US::forEachUnmaskedMagnitude(iq, [&](double magnitude) {
				// NaN, the float "no value" of an image without a mask, is no echo.
				if (magnitude > largest)
					largest = magnitude;
			});
			return largest;
		}

		/// The largest magnitude of the envelope that envelope detection (of the plug-in loaded)
		/// computes of `beamformed` with `frequencies`, over every slice: the step itself, without
		/// its log compression, so that 0 dB is where the chain's envelope peaks (the filter's
		/// overshoot and all). Undecimated: a decimated envelope keeps some of these samples.
		double envelopePeak(const SharedImage& beamformed, const EnvelopeFrequencies& frequencies,
		                    const std::string& what)
		{
			// Envelope detection takes two channels as IQ already, the envelope itself.
			if (beamformed.descriptor().channels == 2)
				return largestMagnitude(beamformed);
			SharedImageSet set;
			set.add(beamformed.clone(true));
			set.setModality(kUltrasoundModality);
			set.setKind(set.kindOfImages());
			const std::unique_ptr<Algorithm> detection =
			    FactoryRegistry::instance().createAlgorithmByName(kEnvelopeDetection, DataList{&set});
			const auto* processor = dynamic_cast<const SequentialImageProcessor*>(detection.get());
			if (!processor)
				throw std::invalid_argument(fmt::format(kNoDetection, what));
			Properties p;
			p.setParam("samplingFrequency", frequencies.samplingFrequency / 1e6);
			p.setParam("demodulationFrequency", frequencies.demodulationFrequency / 1e6);
			p.setParam("decimationFactor", 1);
			p.setParam("logCompression", false);
			detection->configure(&p);
			const std::shared_ptr<SharedImage> iq = processor->processImage(set.get(0), set.get(0)->components()).first;
			if (!iq)
				throw std::invalid_argument(fmt::format(kDetectionRefused, what));
			return largestMagnitude(*iq);
		}

		/// The int16 samples of `image` (channel 0, unmasked) at the beamformer's bound, +-32767:
		/// echoes it clipped. The "no value", -32768, is not among them.
		std::uint64_t clippedSamples(const SharedImage& image)
		{
			const MemImage& mem = image.mem();
			const ImageDescriptor& d = mem.descriptor();
			if (d.pixelType != PixelType::Int16)
				return 0;
			const auto* samples = static_cast<const std::int16_t*>(mem.data());
			const Mask* mask = image.mask().get();
			std::uint64_t clipped = 0;
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
					{
						const std::int16_t* pixel = samples + d.index(x, y, z) * std::size_t(d.channels);
						if ((*pixel == 32767 || *pixel == -32767) && !(mask && mask->maskValue(x, y, z, pixel) == 0))
							++clipped;
					}
			return clipped;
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
		const double peak = envelopePeak(beamformed, settings.frequencies, what);
		if (!(peak > 0))
			throw std::invalid_argument(fmt::format(kNoEcho, what));
		settings.referenceAmplitude = US::referenceAtOrAbove(peak);
		settings.clippedSamples = clippedSamples(beamformed);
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
