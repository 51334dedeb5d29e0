#pragma once

// Seeded random mutations of byte strings, for the replay-and-mutate drivers of the readers
// that need a whole processor (the state blob, the parameter table): the same seed gives the
// same sequence of inputs, and each driver stops after a count or a time, whichever is first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace t2test
{
class Mutator
{
public:
    Mutator (std::uint32_t seed, std::vector<std::string> seedInputs, std::vector<std::string> tokens)
        : random (seed), seeds (std::move (seedInputs)), dictionary (std::move (tokens))
    {
    }

    /** A seed input with one to eight random edits: byte flips, insertions and erasures of
        bytes, runs and tokens, splices with another seed, and cuts. */
    std::string next()
    {
        std::string text = seeds[pick (seeds.size())];
        const int edits = 1 + static_cast<int> (pick (8));
        for (int e = 0; e < edits; ++e)
            edit (text);
        return text;
    }

private:
    std::size_t pick (std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t> (0, n - 1) (random); }

    void edit (std::string& text)
    {
        const std::size_t at = pick (text.size() + 1);
        switch (pick (8))
        {
            case 0:
                if (at < text.size())
                    text[at] = static_cast<char> (text[at] ^ (1 << pick (8)));
                break;
            case 1: text.insert (at, 1, static_cast<char> (pick (256))); break;
            case 2: text.erase (at, 1 + pick (16)); break;
            case 3: text.insert (at, dictionary[pick (dictionary.size())]); break;
            case 4:
            {
                // Replace a token-sized stretch by a token: numbers, quotes, brackets.
                text.erase (at, pick (8));
                text.insert (at, dictionary[pick (dictionary.size())]);
                break;
            }
            case 5:
            {
                const auto& other = seeds[pick (seeds.size())];
                const std::size_t from = pick (other.size() + 1);
                text = text.substr (0, at) + other.substr (from, pick (256));
                break;
            }
            case 6: text.insert (at, std::string (1 + pick (64), dictionary[pick (dictionary.size())].front())); break;
            default: text.resize (at); break;
        }
    }

    std::mt19937 random;
    std::vector<std::string> seeds;
    std::vector<std::string> dictionary;
};

/** Whether a driver still has time: it runs until `count` inputs or `limit` have passed. */
class MutationBudget
{
public:
    MutationBudget (int count, std::chrono::seconds limit) : remaining (count), deadline (std::chrono::steady_clock::now() + limit) {}
    bool more() { return remaining-- > 0 && std::chrono::steady_clock::now() < deadline; }

private:
    int remaining;
    std::chrono::steady_clock::time_point deadline;
};
} // namespace t2test
