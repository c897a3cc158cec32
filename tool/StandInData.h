#pragma once

#include "model/AcquisitionSequence.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/DataList.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Stream/ImageStream.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velquari::Tool
{
	/// Data to create an algorithm on when the user gives none, so that "algorithms ID" can show
	/// the parameters of every registered algorithm. Tried in this order, each made only when its
	/// turn comes: example channel data; nothing (algorithms that make their own data, such as a
	/// stream); the example channel data beamformed (scan conversion); a simulated channel-data
	/// stream, opened but not started (stream executors). Only created with, never computed on.
	///
	/// What it made lives as long as the object: declare it before the algorithm created on it, and
	/// after the plug-in session whose code made it.
	class StandInData
	{
	public:
		StandInData();
		~StandInData();
		StandInData(const StandInData&) = delete;
		StandInData& operator=(const StandInData&) = delete;

		/// How many stand-ins there are.
		int count() const { return int(m_makers.size()); }
		/// Stand-in `i` (made now if it is not yet); throws ToolError when it cannot be made.
		DataList data(int i);
		/// What stand-in `i` is, for messages ("the built-in example channel data").
		const std::string& name(int i) const { return m_makers[std::size_t(i)].name; }

		/// The stand-ins' acquisition sequence: one frame of three plane waves on a linear array of 16
		/// elements (pitch 0.3 mm, 5 MHz, 20 MHz sampling, 10 mm deep).
		static US::AcquisitionSequence sequence();

	private:
		struct Maker
		{
			std::string name;
			std::function<DataList()> make;
		};
		SharedImageSet& channelData();

		std::vector<Maker> m_makers;
		// Declared in the order they are made and must go: the context outlives the stream.
		std::unique_ptr<SharedImageSet> m_channelData;
		std::unique_ptr<SharedImageSet> m_beamformed;
		std::optional<GL::ScopedContext> m_context;
		std::unique_ptr<ImageStream> m_stream;
	};
}
