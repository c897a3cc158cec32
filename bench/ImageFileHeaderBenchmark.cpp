// Reading an image file's header from bytes in memory (`ImageFileReader::openBytes`): a header of
// N set properties (BM_HeaderOfProperties) and one of N images of one sample each
// (BM_HeaderOfImages), N from 25,000 to 200,000. "bytes" counts header bytes per second: it stays
// about the same as N grows when reading is linear in the header.
#include <velquari/Core/Properties.h>
#include <velquari/Lib/ImageFileReader.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace
{
	using namespace Velquari;

	/// The bytes of a file whose header `fill` completes (its root holds version, kind and modality).
	template <class Fill>
	std::string fileBytes(Fill&& fill, int images)
	{
		Properties root("QXF");
		root.setParam("version", 1);
		root.setParam("kind", 3);
		root.setParam("modality", 0);
		fill(root);
		const std::string xml = root.toXml();
		const std::uint32_t length = std::uint32_t(xml.size());
		std::string bytes = "QXF1";
		bytes.append(reinterpret_cast<const char*>(&length), 4);
		bytes += xml;
		bytes.resize((bytes.size() + 63) / 64 * 64 + 64 * std::size_t(images), '\0');
		return bytes;
	}

	void readHeader(benchmark::State& state, const std::string& bytes)
	{
		std::uint32_t length = 0;
		std::memcpy(&length, bytes.data() + 4, 4);
		for (auto _ : state)
		{
			ImageFileReader reader;
			std::string error;
			if (!reader.openBytes(bytes, &error))
				state.SkipWithError(error.c_str());
			benchmark::DoNotOptimize(reader.images());
		}
		state.SetBytesProcessed(state.iterations() * std::int64_t(length));
	}

	void BM_HeaderOfProperties(benchmark::State& state)
	{
		const int count = int(state.range(0));
		const std::string bytes = fileBytes(
		    [&](Properties& root) {
			    Properties* properties = root.addSubProperties("properties");
			    for (int k = 0; k < count; ++k)
				    properties->setParam("key" + std::to_string(k), "value " + std::to_string(k));
			    Properties* image = root.addSubProperties("image");
			    image->setParam("pixelType", 5122);
			    image->setParam("width", 1);
			    image->setParam("height", 1);
			    image->setParam("offset", "0");
			    image->setParam("length", "2");
		    },
		    1);
		readHeader(state, bytes);
	}
	BENCHMARK(BM_HeaderOfProperties)->RangeMultiplier(2)->Range(25000, 200000)->Unit(benchmark::kMillisecond);

	void BM_HeaderOfImages(benchmark::State& state)
	{
		const int count = int(state.range(0));
		const std::string bytes = fileBytes(
		    [&](Properties& root) {
			    for (int i = 0; i < count; ++i)
			    {
				    Properties* image = root.addSubProperties("image");
				    image->setParam("pixelType", 5122);
				    image->setParam("width", 1);
				    image->setParam("height", 1);
				    image->setParam("offset", std::to_string(64 * std::uint64_t(i)));
				    image->setParam("length", "2");
			    }
		    },
		    count);
		readHeader(state, bytes);
	}
	BENCHMARK(BM_HeaderOfImages)->RangeMultiplier(2)->Range(25000, 200000)->Unit(benchmark::kMillisecond);
}

BENCHMARK_MAIN();
