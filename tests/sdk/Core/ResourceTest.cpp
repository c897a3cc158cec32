/*
 * Tests Resource's process-wide registry of repositories. A path is split at its first slash into
 * a repository name and a resource name. Adding a repository twice is ignored, adding null throws,
 * and removing one twice is allowed. Repositories that share a name each serve what they hold.
 * Lookups from other threads stay correct while repositories are added and removed. MapRepository
 * serves strings from a map and counts its get calls. Registration undoes its add when it goes out
 * of scope, so no test leaves its stack object in the registry.
 */
#include <velquari/Core/Resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace Velquari;

namespace
{
	ByteBuffer bytesOf(const std::string& text) { return ByteBuffer(text.begin(), text.end()); }

	class MapRepository : public Resource::Repository
	{
	public:
		MapRepository(std::string name, std::map<std::string, std::string> resources)
		    : m_name(std::move(name)), m_resources(std::move(resources))
		{
		}
		std::string name() const override { return m_name; }
		bool contains(const std::string_view& name) const override { return m_resources.count(std::string(name)) > 0; }
		std::optional<ByteBuffer> get(const std::string_view& name) override
		{
			// The counter is atomic because reader threads call get at the same time, and the
			// concurrency test checks its final value.
			++gets;
			auto it = m_resources.find(std::string(name));
			if (it == m_resources.end())
				return std::nullopt;
			return bytesOf(it->second);
		}

		std::atomic<int> gets{0};

	private:
		std::string m_name;
		std::map<std::string, std::string> m_resources;
	};

	// Registers for the test's duration only: the registry is process-wide.
	struct Registration
	{
		Resource::Repository* repository;
		explicit Registration(Resource::Repository* r) : repository(r) { Resource::addRepository(r); }
		~Registration() { Resource::removeRepository(repository); }
	};
}

TEST(Resource, PathIsSplitAtTheFirstSlash)
{
	MapRepository shaders("Shaders", {{"a.comp", "A"}, {"python/script.py", "S"}});
	Registration registration(&shaders);

	EXPECT_EQ(Resource::get("Shaders/a.comp"), bytesOf("A"));
	EXPECT_EQ(Resource::get("Shaders/python/script.py"), bytesOf("S"));
	EXPECT_EQ(Resource::query("Shaders", "python/script.py"), bytesOf("S"));

	// Each of these fails for its own reason: no resource part, an empty resource name, an empty
	// repository name, a different case in either part, an unknown repository, or an empty path.
	for (const char* path : {"Shaders", "Shaders/", "/a.comp", "shaders/a.comp", "Shaders/A.comp", "Other/a.comp", ""})
		EXPECT_FALSE(Resource::get(path).has_value()) << path;
}

TEST(Resource, RemovedRepositoriesAreNotConsulted)
{
	MapRepository shaders("Removable", {{"x", "1"}});
	Resource::addRepository(&shaders);
	Resource::addRepository(&shaders);  // a second add is ignored
	EXPECT_EQ(Resource::get("Removable/x"), bytesOf("1"));
	Resource::removeRepository(&shaders);
	EXPECT_FALSE(Resource::get("Removable/x").has_value());
	Resource::removeRepository(&shaders);  // removing twice is harmless
	EXPECT_THROW(Resource::addRepository(nullptr), std::invalid_argument);
}

TEST(Resource, RepositoriesSharingANameAnswerForWhatTheyHold)
{
	MapRepository first("Shared", {{"a", "first a"}});
	MapRepository second("Shared", {{"a", "second a"}, {"b", "second b"}});
	Registration r1(&first);
	Registration r2(&second);
	// Both repositories hold "a" and the first one registered answers. "b" is found in the second
	// one, which the first lacks.
	EXPECT_EQ(Resource::get("Shared/a"), bytesOf("first a"));
	EXPECT_EQ(Resource::get("Shared/b"), bytesOf("second b"));
}

TEST(Resource, ConcurrentLookupsWhileRepositoriesComeAndGo)
{
	MapRepository stable("Stable", {{"k", "v"}});
	Registration registration(&stable);
	constexpr int readers = 4;
	constexpr int lookups = 2000;
	std::atomic<int> finished{0};
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < readers; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < lookups; ++i)
				if (Resource::get("Stable/k") != bytesOf("v"))
					++failures;
			++finished;
		});
	// Repositories are added and removed for as long as the readers run.
	while (finished < readers)
	{
		// The repository lives on the stack for one iteration, so it is removed before it is
		// destroyed.
		MapRepository transient("Transient", {{"k", "t"}});
		Resource::addRepository(&transient);
		if (Resource::get("Transient/k") != bytesOf("t"))
			++failures;
		Resource::removeRepository(&transient);
	}
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(failures, 0);
	// Exactly one get per reader lookup proves the lookups of "Transient/k" never went to this
	// repository.
	EXPECT_EQ(stable.gets, readers * lookups);
}
