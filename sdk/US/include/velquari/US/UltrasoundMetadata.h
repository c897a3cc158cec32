#pragma once

#include <velquari/Lib/DataComponent.h>

namespace Velquari
{
	/// Acquisition metadata of an ultrasound image.
	class UltrasoundMetadata : public DataComponent<UltrasoundMetadata>
	{
	public:
		std::string id() const override { return "UltrasoundMetadata"; }

		int mode = 0;                  ///< imaging mode (6: ultrafast / software beamformed)
		bool harmonic = false;         ///< harmonic imaging
		double depthStart = 0;         ///< mm
		double depthEnd = 0;           ///< mm
		int numberOfLines = 0;         ///< lateral samples of the beamformed image
		int samplesPerLine = 0;        ///< axial samples of the beamformed image
		double focalDepth = 0;         ///< mm
		double transmitFrequency = 0;  ///< Hz
		double speedOfSound = 0;       ///< mm/s
		bool scanConverted = false;    ///< the frames are already scan-converted into their geometry

		/// Keys: the field names above.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		/// Exact equality of every field (NaN equals NaN, so that a copy equals its original).
		bool operator==(const UltrasoundMetadata& other) const;
		bool operator!=(const UltrasoundMetadata& other) const { return !(*this == other); }
	};
}
