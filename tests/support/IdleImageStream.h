#pragma once

#include <velquari/Stream/ImageStream.h>

#include <string>

namespace Velquari::Testing
{
	/// An image stream that produces nothing: its open, start and stop always succeed, and its
	/// worker has no work. For tests where only the stream's kind, state or lifetime matter.
	class IdleImageStream : public ImageStream
	{
	public:
		explicit IdleImageStream(std::string name = "Channel data") : ImageStream(std::move(name)) {}
		~IdleImageStream() override { close(); }

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkContinuation doWork() override { return WorkContinuation::none(); }
	};
}
