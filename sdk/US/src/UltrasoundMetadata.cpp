/*
 * Holds ultrasound acquisition metadata as a data component. configure and configuration read and
 * write the fields under identical keys. Equality treats NaN fields as equal.
 */
#include <velquari/US/UltrasoundMetadata.h>

#include <velquari/Core/Properties.h>

#include <cmath>

namespace Velquari
{
	namespace
	{
		// NaN fields compare equal to NaN, so that a copy always equals its original.
		bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
	}

	void UltrasoundMetadata::configure(const Properties* p)
	{
		if (!p)
			return;
		// Each key matches the one configuration writes, so a written block reads back to an equal
		// object.
		p->param("mode", mode);
		p->param("harmonic", harmonic);
		p->param("depthStart", depthStart);
		p->param("depthEnd", depthEnd);
		p->param("numberOfLines", numberOfLines);
		p->param("samplesPerLine", samplesPerLine);
		p->param("focalDepth", focalDepth);
		p->param("transmitFrequency", transmitFrequency);
		p->param("speedOfSound", speedOfSound);
		p->param("scanConverted", scanConverted);
	}

	void UltrasoundMetadata::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("mode", mode);
		p->setParam("harmonic", harmonic);
		p->setParam("depthStart", depthStart);
		p->setParam("depthEnd", depthEnd);
		p->setParam("numberOfLines", numberOfLines);
		p->setParam("samplesPerLine", samplesPerLine);
		p->setParam("focalDepth", focalDepth);
		p->setParam("transmitFrequency", transmitFrequency);
		p->setParam("speedOfSound", speedOfSound);
		p->setParam("scanConverted", scanConverted);
	}

	bool UltrasoundMetadata::operator==(const UltrasoundMetadata& other) const
	{
		// Integer and flag fields compare exactly; floating-point fields go through same, which is
		// also exact but counts NaN as equal to NaN.
		return mode == other.mode && harmonic == other.harmonic && same(depthStart, other.depthStart) &&
		       same(depthEnd, other.depthEnd) && numberOfLines == other.numberOfLines &&
		       samplesPerLine == other.samplesPerLine && same(focalDepth, other.focalDepth) &&
		       same(transmitFrequency, other.transmitFrequency) && same(speedOfSound, other.speedOfSound) &&
		       scanConverted == other.scanConverted;
	}
}
