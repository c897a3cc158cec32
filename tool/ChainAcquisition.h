#pragma once

#include <velquari/Core/Properties.h>
#include <velquari/Lib/DataComponentList.h>

#include <optional>
#include <string>

namespace Velquari::Tool
{
	/// What the live chain needs to know of a frame's acquisition: the pulse that envelope
	/// detection demodulates and the depth the beamformed rows cover.
	struct ChainAcquisition
	{
		double speedOfSound = 0;    ///< mm/s
		double pulseFrequency = 0;  ///< Hz
		/// Depth of the beamformed frame along its centre line, mm; 0 when it has no geometry.
		double depth = 0;

		bool operator==(const ChainAcquisition& o) const
		{
			return speedOfSound == o.speedOfSound && pulseFrequency == o.pulseFrequency && depth == o.depth;
		}
		bool operator!=(const ChainAcquisition& o) const { return !(*this == o); }
	};

	/// The speed of sound and pulse frequency of a persisted frame acquisition: its parameters,
	/// or, for an acquisition saved as its events, the first event's transmit that has both
	/// positive. Nothing when neither gives them.
	std::optional<ChainAcquisition> persistedPulse(const Properties& acquisition);

	/// The acquisition among `components` (by the id "FrameAcquisition", whichever module's type it
	/// is, read through its persisted form), with the depth of its frame geometry. Nothing when
	/// there is none or it names no pulse.
	std::optional<ChainAcquisition> chainAcquisition(const DataComponentList& components);

	/// Rows for beamforming `acquisition`: at least `minimumRows`, and enough for rows an eighth
	/// of the pulse's wavelength apart over the whole depth (twice as fine as envelope detection
	/// needs, so that every fourth row kept still resolves the pulse).
	int beamformedRows(const ChainAcquisition& acquisition, int minimumRows = 1024);
}
