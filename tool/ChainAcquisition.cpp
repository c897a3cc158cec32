/*
 * Reads from a data component list what the live chain needs about a frame acquisition, and
 * derives the number of beamformed rows from it. chainAcquisition persists the component found by
 * id. persistedPulse takes the speed of sound and the pulse frequency from those properties, or
 * from the first event transmit that has both. The frame's depth comes from configuring a
 * FrameAcquisition model with the same properties. beamformedRows then turns the pulse and the
 * depth into a row count.
 */
#include "ChainAcquisition.h"

#include "model/FrameAcquisition.h"

#include <velquari/US/FrameGeometry.h>

#include <algorithm>
#include <cmath>

namespace Velquari::Tool
{
	namespace
	{
		bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }

		std::optional<ChainAcquisition> pulseOf(const Properties& p)
		{
			ChainAcquisition a;
			// Both values must be present and positive and finite; one alone gives nothing, and
			// the struct's depth stays 0 here.
			if (p.param("speedOfSound", a.speedOfSound) && p.param("pulseFrequency", a.pulseFrequency) &&
			    positiveFinite(a.speedOfSound) && positiveFinite(a.pulseFrequency))
				return a;
			return std::nullopt;
		}

		/// Rows of this many are more than any frame a beamformer could hold.
		constexpr double kMostRows = 65536;
	}

	std::optional<ChainAcquisition> persistedPulse(const Properties& acquisition)
	{
		if (std::optional<ChainAcquisition> parameters = pulseOf(acquisition))
			return parameters;
		// Events are searched in order, and the first transmit giving both values is used.
		for (const Properties* event : acquisition.subPropertiesAll("events"))
			if (const Properties* transmit = event->subProperties("transmit"))
				if (std::optional<ChainAcquisition> pulse = pulseOf(*transmit))
					return pulse;
		return std::nullopt;
	}

	std::optional<ChainAcquisition> chainAcquisition(const DataComponentList& components)
	{
		const DataComponentBase* component = components.byId("FrameAcquisition");
		if (!component)
			return std::nullopt;
		Properties persisted;
		component->configuration(&persisted);
		std::optional<ChainAcquisition> result = persistedPulse(persisted);
		if (!result)
			return std::nullopt;
		// Our own model reads any module's persisted acquisition and knows its frame's depth.
		US::FrameAcquisition acquisition;
		// Configured from the same persisted properties, so any module's acquisition yields its
		// geometry here.
		acquisition.configure(&persisted);
		if (const FrameGeometry* geometry = acquisition.frameGeometry().frameGeometry())
			if (positiveFinite(geometry->depth()))
				result->depth = geometry->depth();
		return result;
	}

	int beamformedRows(const ChainAcquisition& acquisition, int minimumRows)
	{
		// For example, 1540000 mm/s at 5 MHz gives a wavelength of 0.308 mm and a spacing of
		// 0.0385 mm. A 40 mm depth then needs ceil(1038.96) + 1 = 1040 rows.
		const double spacing = acquisition.speedOfSound / acquisition.pulseFrequency / 8;
		const double needed = std::ceil(acquisition.depth / spacing) + 1;
		// A default ChainAcquisition gives 0 / 0, which is NaN, and so gets the minimum.
		if (!std::isfinite(needed))
			return minimumRows;
		// Capped at kMostRows first and then raised to minimumRows; a depth of 0 needs 1 row, so
		// the minimum of 1024 applies.
		return int(std::max(double(minimumRows), std::min(needed, kMostRows)));
	}
}
