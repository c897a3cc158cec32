#pragma once

#include <velquari/Lib/ImageFileRecorder.h>
#include <velquari/Lib/SharedImageSet.h>

#include <cstdint>
#include <string>

namespace Velquari::Tool
{
	/// The result file of "run", written frame by frame as the chain makes them: each frame's
	/// samples go to the file at once, so that memory does not grow with the frames. The file
	/// holds the bytes `writeImageSet` makes of the whole result, and replaces a regular file only
	/// in `finish` (nothing else is left behind). A character device or FIFO, which takes the
	/// header first, gets the result at the end, kept in memory until then.
	/// Errors throw ToolError(FileError) with Messages::writeSet.
	class RunOutput
	{
	public:
		RunOutput(const OutputTarget& target, std::uint64_t expectedFrames);

		/// Appends the frames of `frames`; the first call also takes the result's kind, modality,
		/// name, selection, components and properties from it, and keeps its first frame.
		void append(const SharedImageSet& frames);
		/// Writes the header and puts the file in place.
		void finish();
		/// Drops what was written: the path stays as it was.
		void abandon();

		/// The result's description with its first frame (none before one came).
		const SharedImageSet& first() const { return m_first; }

	private:
		OutputTarget m_target;
		/// Straight through a device or FIFO: the whole result, written in `finish`.
		bool m_held = false;
		ImageFileRecorder m_recorder;
		SharedImageSet m_first;
		/// The result's description, and its frames when they are held.
		SharedImageSet m_result;
		bool m_described = false;
	};
}
