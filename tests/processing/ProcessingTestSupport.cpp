/*
 * Serves shader sources straight from the source tree to the resource system, and builds the frame
 * parameters and acquisitions used by the processing tests. A gtest global environment adds the
 * `SourceTreeShaders` singleton as a resource repository before the tests and removes it
 * afterwards. An override, guarded by a mutex, can replace every lookup with one fixed text until
 * `clearOverride` is called.
 */
#include "ProcessingTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace Velquari::US::Testing
{
	namespace
	{
		// Shader names are appended to this folder to form file paths.
		const std::string kShaderFolder = std::string(QUORVANE_SOURCE_DIR) + "/VelquariQuorvanePlugin/";

		// Reads the whole file as binary; returns nullopt when it cannot be opened.
		std::optional<std::string> readFile(const std::string& path)
		{
			std::ifstream in(path, std::ios::binary);
			if (!in)
				return std::nullopt;
			std::ostringstream text;
			text << in.rdbuf();
			return text.str();
		}

		class ShaderEnvironment : public ::testing::Environment
		{
		public:
			void SetUp() override { Resource::addRepository(&SourceTreeShaders::instance()); }
			void TearDown() override { Resource::removeRepository(&SourceTreeShaders::instance()); }
		};

		// Registering during static initialization makes gtest run `SetUp` before any test and
		// `TearDown` after all of them.
		[[maybe_unused]] ::testing::Environment* const environment =
		    ::testing::AddGlobalTestEnvironment(new ShaderEnvironment);
	}

	SourceTreeShaders& SourceTreeShaders::instance()
	{
		static SourceTreeShaders repository;
		return repository;
	}

	bool SourceTreeShaders::contains(const std::string_view& name) const
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// While an override is set, the answer ignores `name`.
			if (m_overridden)
				return m_override.has_value();
		}
		return readFile(kShaderFolder + std::string(name)).has_value();
	}

	std::optional<ByteBuffer> SourceTreeShaders::get(const std::string_view& name)
	{
		std::optional<std::string> text;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_overridden)
				text = m_override;
			else
				text = readFile(kShaderFolder + std::string(name));
		}
		if (!text)
			return std::nullopt;
		return ByteBuffer(text->begin(), text->end());
	}

	// Passing nullopt still overrides, making every lookup fail; `clearOverride` instead returns
	// to reading files.
	void SourceTreeShaders::setOverride(std::optional<std::string> text)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_overridden = true;
		m_override = std::move(text);
	}

	void SourceTreeShaders::clearOverride()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_overridden = false;
		m_override.reset();
	}

	FrameParameters frameParameters(EventType type, int events, int aperture)
	{
		FrameParameters p;
		p.eventType = type;
		p.endDepth = 30;
		p.pulseFrequency = kPulseFrequency;
		p.pulseLength = 2;
		p.speedOfSound = kSpeedOfSound;
		p.maxTransmitAperture = aperture;
		p.maxReceiveAperture = aperture;
		// Default of 20 MHz; callers may change it afterwards, as the 40 MHz scenarios do.
		p.receiveSamplingFrequency = 20e6;
		p.focused = {15, 0, events};
		p.planeWave = {0.3, 1, events};
		p.divergingWave = {10, 0.3, 1, events};
		return p;
	}

	FrameAcquisition linearAcquisition(EventType type, int events, int elements, int aperture)
	{
		return FrameAcquisition(Transducer::createLinear(elements, 0.3), frameParameters(type, events, aperture));
	}

	FrameAcquisition convexAcquisition(EventType type, int events, int elements, int aperture)
	{
		return FrameAcquisition(Transducer::createConvex(elements, 0.3, 40), frameParameters(type, events, aperture));
	}
}
