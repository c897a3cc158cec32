#pragma once

#include "model/FrameAcquisition.h"
#include "model/FrameParameters.h"
#include "model/Transducer.h"

#include <velquari/Core/Resource.h>

#include <mutex>
#include <optional>
#include <string>

namespace Velquari::US::Testing
{
	/// Serves the plug-in's shaders from the source tree as the repository "VelquariQuorvanePlugin",
	/// registered for the whole test program. A test may replace a resource's text for a while.
	class SourceTreeShaders : public Resource::Repository
	{
	public:
		static SourceTreeShaders& instance();

		std::string name() const override { return "VelquariQuorvanePlugin"; }
		bool contains(const std::string_view& name) const override;
		std::optional<ByteBuffer> get(const std::string_view& name) override;

		/// Replaces the text of every resource (nothing: as if the repository held none).
		void setOverride(std::optional<std::string> text);
		/// Serves the source tree again.
		void clearOverride();

	private:
		mutable std::mutex m_mutex;
		bool m_overridden = false;
		std::optional<std::string> m_override;
	};

	/// Restores the shaders when it goes out of scope.
	class ShaderOverride
	{
	public:
		explicit ShaderOverride(std::optional<std::string> text) { SourceTreeShaders::instance().setOverride(std::move(text)); }
		~ShaderOverride() { SourceTreeShaders::instance().clearOverride(); }
		ShaderOverride(const ShaderOverride&) = delete;
		ShaderOverride& operator=(const ShaderOverride&) = delete;
	};

	constexpr double kSpeedOfSound = 1540000;  ///< mm/s
	constexpr double kPulseFrequency = 5e6;    ///< Hz
	/// mm
	constexpr double kWavelength = kSpeedOfSound / kPulseFrequency;

	/// 5 MHz, 2 cycles, 20 MHz sampling, apertures of `aperture` elements, 30 mm deep:
	/// `focusedBeams` beams focused at 15 mm; one aperture of `events` plane waves over 0.3 rad;
	/// one aperture of `events` diverging waves from 10 mm behind the array over 0.3 rad.
	FrameParameters frameParameters(EventType type, int events, int aperture = 64);

	/// On a linear array of `elements` elements, pitch 0.3 mm.
	FrameAcquisition linearAcquisition(EventType type, int events, int elements = 64, int aperture = 64);
	/// On a convex array of `elements` elements, pitch 0.3 mm, radius 40 mm.
	FrameAcquisition convexAcquisition(EventType type, int events, int elements = 64, int aperture = 64);
}
