/*
 * Streams each frame to an `ImageFileRecorder` opened in the constructor, or keeps the frames in
 * `m_result` for a straight-through target and writes them at once in `finish`. Calls go:
 * constructor, `append` per frame batch, then `finish` or `abandon`. `m_first` always gets the
 * description and the first frame that arrives.
 */
#include "RunOutput.h"

#include "Messages.h"
#include "SetDescription.h"
#include "ToolError.h"

#include <velquari/Core/OutputFile.h>
#include <velquari/Lib/ImageFile.h>

#include <fmt/format.h>

namespace Velquari::Tool
{
	RunOutput::RunOutput(const OutputTarget& target, std::uint64_t expectedFrames)
	    : m_target(target), m_held(target.straightThrough())
	{
		std::string error;
		if (!m_held && !m_recorder.open(target, expectedFrames, &error))
			throw ToolError(FileError, fmt::format(Messages::writeSet, target.given, error));
	}

	void RunOutput::append(const SharedImageSet& frames)
	{
		// The first call copies the description even when it brings no frames; later calls only
		// fill in `m_first` while it is still empty.
		if (!m_described)
		{
			copyDescription(m_first, frames);
			copyDescription(m_result, frames);
			if (frames.size() > 0)
				addFrame(m_first, frames, 0);
			m_described = true;
		}
		else if (m_first.size() == 0 && frames.size() > 0)
			addFrame(m_first, frames, 0);
		for (int i = 0; i < frames.size(); ++i)
		{
			if (m_held)
			{
				addFrame(m_result, frames, i);
				continue;
			}
			std::string error;
			if (!m_recorder.append(*frames.get(i), frames.timestamp(i), &error))
				throw ToolError(FileError, fmt::format(Messages::writeSet, m_target.given, error));
		}
	}

	void RunOutput::abandon()
	{
		// Also drops held frames, so a later `finish` would write none.
		m_recorder.abandon();
		m_result.clearImages();
	}

	void RunOutput::finish()
	{
		std::string error;
		// When recording, `m_result` carries only the description, since its frames are already in
		// the file.
		const bool written = m_held ? writeImageSet(m_result, m_target, &error)
		                            : m_recorder.finishCompact(m_result, &error);
		if (!written)
			throw ToolError(FileError, fmt::format(Messages::writeSet, m_target.given, error));
	}
}
