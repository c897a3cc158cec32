#pragma once

#include <velquari/Stream/ExecutorOutputStream.h>

namespace Velquari::US
{
	/// The output stream of `SingleImageStreamAlgorithmExecutor`. Its frames come from the
	/// executor, not from its own worker; start, stop, pause and resume go to the input stream.
	class SingleImageAlgorithmExecutorStream : public ExecutorOutputStream
	{
	public:
		using ExecutorOutputStream::ExecutorOutputStream;

		/// One image per frame.
		int size() const { return 1; }
	};
}
