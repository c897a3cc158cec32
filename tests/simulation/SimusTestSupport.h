#pragma once

#include "model/FrameAcquisition.h"
#include "model/FrameParameters.h"
#include "model/Transducer.h"

#include <velquari/Core/Filesystem.h>
#include <velquari/Core/PluginManager.h>
#include <velquari/Core/Resource.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Python/PythonPlugin.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace Velquari::US::Testing
{
	constexpr const char* kScriptName = "python/SimusForSimulatedChannelDataStream.py";

	/// Serves the SIMUS script from the source tree as a resource of "VelquariQuorvanePlugin", or a
	/// replacement text, while it is added to the resource system.
	class SimusScriptRepository : public Resource::Repository
	{
	public:
		std::string name() const override { return "VelquariQuorvanePlugin"; }
		bool contains(const std::string_view& name) const override { return name == kScriptName; }
		std::optional<ByteBuffer> get(const std::string_view& name) override
		{
			if (name != kScriptName)
				return std::nullopt;
			std::string text = m_text;
			if (!m_replaced)
			{
				std::ifstream file(std::string(QUORVANE_SOURCE_DIR) + "/" + kScriptName, std::ios::binary);
				text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
			}
			return ByteBuffer(text.begin(), text.end());
		}
		void replace(std::string text)
		{
			m_text = std::move(text);
			m_replaced = true;
		}

	private:
		std::string m_text;
		bool m_replaced = false;
	};

	/// The host's Python plug-in for the whole test program, listed as initialised, with the stand-in
	/// `pymust` of tests/simulation/python first on the import path.
	inline PythonPlugin& pythonPlugin()
	{
		static PythonPlugin* plugin = [] {
			auto* p = new PythonPlugin();
			if (p->init() != 0)
				throw std::runtime_error("Python did not start");
			PluginManager::add("Velquari.Python", p, PluginManager::Initialized);
			p->interpreter()->execute("import sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, '" + std::string(QUORVANE_SOURCE_DIR) +
			                          "/tests/simulation/python')");
			return p;
		}();
		return *plugin;
	}

	inline PythonInterpreterInterface& python()
	{
		return *pythonPlugin().interpreter();
	}

	/// The values of a one-image set (in index order) as doubles.
	inline std::vector<double> valuesOf(const std::shared_ptr<Data>& data)
	{
		auto set = std::dynamic_pointer_cast<SharedImageSet>(data);
		if (!set || set->size() != 1)
			throw std::runtime_error("not a set of one image");
		const MemImage& mem = set->get(0)->mem();
		std::vector<double> values(mem.descriptor().pixelCount() * std::size_t(mem.descriptor().channels));
		const bool known = visitPixelType(mem.descriptor().pixelType, [&](auto tag) {
			using T = typename decltype(tag)::type;
			for (std::size_t i = 0; i < values.size(); ++i)
				values[i] = double(static_cast<const T*>(mem.data())[i]);
		});
		if (!known)
			throw std::runtime_error("unknown pixel type");
		return values;
	}

	/// Evaluates a Python expression that yields host data and returns its values.
	inline std::vector<double> pythonValues(const std::string& expression,
	                                        const std::map<std::string, std::shared_ptr<Data>>& variables = {})
	{
		const auto results = python().evaluate(expression, variables);
		if (results.size() != 1)
			throw std::runtime_error("expected one result of " + expression);
		return valuesOf(results.front());
	}

	/// Whether a Python condition holds (the names of `variables` bound, numpy as np, velquari imported).
	inline bool pythonTrue(const std::string& condition, const std::map<std::string, std::shared_ptr<Data>>& variables = {})
	{
		python().execute("import numpy as np\nimport velquari");
		return pythonValues("velquari.SharedImageSet([velquari.SharedImage(np.array([[1.0 if (" + condition +
		                        ") else 0.0]]))])",
		                    variables)
		           .at(0) == 1.0;
	}

	/// TMPDIR pointed at a fresh folder of the test's own for its lifetime (restored and removed after).
	class TemporaryTmpDir
	{
	public:
		TemporaryTmpDir()
		{
			const char* previous = std::getenv("TMPDIR");
			if (previous)
				m_previous = previous;
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			m_path = std::filesystem::current_path() /
			         ("simus-tmp-" + std::to_string(::getpid()) + "-" + (info ? info->name() : "test"));
			std::filesystem::remove_all(m_path);
			std::filesystem::create_directories(m_path);
			::setenv("TMPDIR", m_path.c_str(), 1);
		}
		~TemporaryTmpDir()
		{
			if (m_previous)
				::setenv("TMPDIR", m_previous->c_str(), 1);
			else
				::unsetenv("TMPDIR");
			std::error_code error;
			std::filesystem::remove_all(m_path, error);
		}
		TemporaryTmpDir(const TemporaryTmpDir&) = delete;
		TemporaryTmpDir& operator=(const TemporaryTmpDir&) = delete;

		const std::filesystem::path& path() const { return m_path; }

	private:
		std::filesystem::path m_path;
		std::optional<std::string> m_previous;
	};

	/// 5 MHz, 2 cycles, 1540 m/s, 20 MHz sampling, 20 mm deep.
	inline FrameParameters commonParameters(EventType type, int transmitAperture, int receiveAperture)
	{
		FrameParameters p;
		p.eventType = type;
		p.endDepth = 20;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2;
		p.speedOfSound = 1540000;
		p.maxTransmitAperture = transmitAperture;
		p.maxReceiveAperture = receiveAperture;
		p.receiveSamplingFrequency = 20e6;
		return p;
	}

	/// `events` plane waves over 0.2 rad with apertures of `aperture` elements.
	inline FrameAcquisition planeWaveAcquisition(const Transducer& transducer, int events, int aperture,
	                                             double samplingFrequency = 20e6)
	{
		FrameParameters p = commonParameters(EventType::PlaneWave, aperture, aperture);
		p.receiveSamplingFrequency = samplingFrequency;
		p.planeWave = {0.2, 1, events};
		return FrameAcquisition(transducer, p);
	}

	/// `beams` beams focused at 15 mm with a transmit aperture of `transmitAperture` elements and a
	/// receive aperture of `receiveAperture`.
	inline FrameAcquisition focusedAcquisition(const Transducer& transducer, int beams, int transmitAperture,
	                                           int receiveAperture)
	{
		FrameParameters p = commonParameters(EventType::Focused, transmitAperture, receiveAperture);
		p.focused = {15, 0, beams};
		return FrameAcquisition(transducer, p);
	}

	/// Tests with the script served, the Python plug-in listed, the stand-in pymust's record cleared
	/// and TMPDIR pointing at a folder of the test's own.
	class SimusFixture : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			pythonPlugin();
			Resource::addRepository(&scripts);
			python().execute("import pymust\npymust.reset()");
		}
		void TearDown() override { Resource::removeRepository(&scripts); }

		/// Calls of the stand-in simus so far.
		static int simusCalls() { return int(pythonValues("pymust.call_count()").at(0)); }
		/// Argument `key` of stand-in simus call `call`.
		static std::vector<double> recorded(const std::string& key, int call)
		{
			return pythonValues("pymust.recorded('" + key + "', " + std::to_string(call) + ")");
		}

		TemporaryTmpDir tmp;
		SimusScriptRepository scripts;
	};
}
