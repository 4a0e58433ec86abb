// Machine and processor facts of the analytics.  Fixture trees stand for the
// system's files; on this machine Python (os, platform, hashlib),
// /proc/cpuinfo and the kernel's cache folders are the oracles.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/cpuinfo.h"
#include "analytics/machineinfo.h"
#include "analyticssupport.h"
#include "testfiles.h"

namespace {

using namespace Velmont::Analytics;

// Writes text to root/relative, making the folders on the way.
void Put(const std::string &root, const std::string &relative, const std::string &text) {
  for (size_t at = 0; (at = relative.find('/', at)) != std::string::npos; at++)
    mkdir((root + "/" + relative.substr(0, at)).c_str(), 0700);
  WriteWholeFile(root + "/" + relative, text);
}

void Link(const std::string &root, const std::string &relative, const std::string &target) {
  ASSERT_EQ(symlink(target.c_str(), (root + "/" + relative).c_str()), 0) << relative;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string Python(const std::string &program) {
  ScratchDir dir("machine");
  WriteWholeFile(dir.Path("oracle.py"), program);
  return RunCommand("/usr/bin/python3 '" + dir.Path("oracle.py") + "'");
}

// ---- Machine facts -----------------------------------------------------------------

TEST(AnalyticsMachine, FixtureTreeGivesExactRecords) {
  ScratchDir root("machine");
  const std::string r = root.path();
  Put(r, "etc/os-release", "NAME=\"Fixture OS\"\nPRETTY_NAME=\"Fixture OS 12 \\\"bookworm\\\"\"\nID=fixture\n");
  Put(r, "proc/meminfo", "MemTotal:       16318412 kB\nMemFree:         1234567 kB\n");
  // Graphics: card0, card2 and card10 (in number order), a connector, a render node.
  Put(r, "sys/class/drm/card0/device/vendor", "0x1af4\n");
  Put(r, "sys/class/drm/card0/device/device", "0x1050\n");
  Link(r, "sys/class/drm/card0/device/driver", "../../../bus/pci/drivers/virtio-pci");
  Put(r, "sys/class/drm/card0-Virtual-1/status", "connected\n");
  Put(r, "sys/class/drm/renderD128/dev", "226:128\n");
  Put(r, "sys/class/drm/card2/device/vendor", "0x1002\n");
  Put(r, "sys/class/drm/card2/device/device", "0x73bf\n");
  Put(r, "sys/class/drm/card2/device/mem_info_vram_total", "17163091968\n");
  Link(r, "sys/class/drm/card2/device/driver", "../../../bus/pci/drivers/amdgpu");
  Put(r, "sys/module/amdgpu/version", "23.10\n");
  Put(r, "sys/class/drm/card10/uevent", "");
  // Network: the loopback, two adapters sharing an address, a 20-byte address, an empty one.
  struct Adapter {
    const char *name, *address, *index;
  } adapters[] = {
      {"lo", "00:00:00:00:00:00", "1"},
      {"eth0", "52:54:00:ab:cd:ef", "3"},
      {"veth1", "52:54:00:ab:cd:ef", "2"},
      {"ib0", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bc:de", "4"},
      {"sit0", "00:00:00:00", "5"},
      {"tun0", "", "6"},
  };
  for (const Adapter &a : adapters) {
    Put(r, std::string("sys/class/net/") + a.name + "/address", std::string(a.address) + "\n");
    Put(r, std::string("sys/class/net/") + a.name + "/ifindex", std::string(a.index) + "\n");
  }

  std::unique_ptr<WMIConnection> wmi = ConnectWMI(r);
  MachineInfo machine = CollectMachineInfo(*wmi);
  EXPECT_EQ(machine.os(), "Fixture OS 12 \"bookworm\"");
  EXPECT_EQ(machine.osVersion(), "");  // no VERSION_ID, and no fallback then
  EXPECT_EQ(machine.model(), "");
  EXPECT_EQ(machine.ram(), 16318412ull * 1024);

  std::vector<GPUInfo> gpus = CollectGPUs(*wmi);
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].model(), "1af4:1050");
  EXPECT_EQ(gpus[0].driver(), "virtio-pci");
  EXPECT_EQ(gpus[0].ram(), 0);
  EXPECT_EQ(gpus[1].model(), "1002:73bf");
  EXPECT_EQ(gpus[1].driver(), "23.10");
  EXPECT_EQ(gpus[1].ram(), 17163091968);
  EXPECT_EQ(gpus[2].model(), "");  // nothing readable: a record all the same, starting from 0
  EXPECT_EQ(gpus[2].driver(), "");
  EXPECT_EQ(gpus[2].ram(), 0);
  for (const GPUInfo &g : gpus)
    EXPECT_EQ(g.opengl(), "");

  std::vector<MACAddress> macs = CollectMACAddresses(*wmi);
  std::vector<std::string> addresses, digests;
  for (const MACAddress &m : macs) {
    addresses.push_back(m.address());
    digests.push_back(m.digest());
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{"52:54:00:AB:CD:EF", "52:54:00:AB:CD:EF",
                                                 "80:00:02:08:FE:80:00:00:00:00:00:00:00:02:C9:03:00:0A:BC:DE"}));
  std::string expected = Python(
      "import hashlib\n"
      "for a in ['52:54:00:ab:cd:ef', '52:54:00:ab:cd:ef',\n"
      "          '80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bc:de', '']:\n"
      "    print(hashlib.sha256(a.upper().encode() + b'\\0').hexdigest())\n");
  digests.push_back(MACAddress("").digest());
  EXPECT_EQ(digests, Lines(expected));

  // The management layer's own answers.
  EXPECT_EQ(QueryWMI(*wmi, "Win32_Processor"), nullptr);
  std::shared_ptr<WMIObjectEnumerator> cards = QueryWMI(*wmi, "Win32_VideoController");
  ASSERT_NE(cards, nullptr);
  std::shared_ptr<WMIObject> second = (cards->next(), cards->next());
  std::string text = "untouched";
  EXPECT_FALSE(ReadStringProperty(*second, "AdapterRAM", text));  // a number, not a text
  EXPECT_FALSE(ReadStringProperty(*second, "Missing", text));
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(ReadStringProperty(*second, "Name", text));
  EXPECT_EQ(text, "1002:73bf");
}

TEST(AnalyticsMachine, OperatingSystemFallsBackToTheKernel) {
  ScratchDir usrOnly("machine"), empty("machine");
  Put(usrOnly.path(), "usr/lib/os-release", "PRETTY_NAME='Quoted Single'\nVERSION_ID=12\n");
  MachineInfo fromUsr = CollectMachineInfo(*ConnectWMI(usrOnly.path()));
  EXPECT_EQ(fromUsr.os(), "Quoted Single");
  EXPECT_EQ(fromUsr.osVersion(), "12");
  EXPECT_EQ(fromUsr.ram(), 0u);  // no meminfo

  MachineInfo kernel = CollectMachineInfo(*ConnectWMI(empty.path()));
  std::vector<std::string> oracle = Lines(Python(
      "import os, re\n"
      "print(os.uname().sysname)\n"
      "print('.'.join(re.findall(r'\\d+', os.uname().release)[:3]))\n"));
  ASSERT_EQ(oracle.size(), 2u);
  EXPECT_EQ(kernel.os(), "Linux");
  EXPECT_EQ(kernel.os(), oracle[0]);
  EXPECT_EQ(kernel.osVersion(), oracle[1]);
  EXPECT_TRUE(CollectGPUs(*ConnectWMI(empty.path())).empty());
  EXPECT_TRUE(CollectMACAddresses(*ConnectWMI(empty.path())).empty());

  struct Case {
    const char *release, *numbers;
  } cases[] = {{"6.1.0-18-amd64", "6.1.0"}, {"5.15.90.1-microsoft-standard-WSL2", "5.15.90"},
               {"6.1-rc3", "6.1.3"}, {"4", "4"}, {"", ""}};
  for (const Case &c : cases)
    EXPECT_EQ(KernelVersionNumbers(c.release), c.numbers) << c.release;
}

TEST(AnalyticsMachine, ThisMachinesFacts) {
  std::unique_ptr<WMIConnection> wmi = ConnectWMI();
  std::vector<std::string> oracle = Lines(Python(
      "import hashlib, os, platform\n"
      "print(os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE'))\n"
      "release = platform.freedesktop_os_release()\n"
      "print(release.get('PRETTY_NAME', ''))\n"
      "print(release.get('VERSION_ID', ''))\n"
      "found = []\n"
      "for name in os.listdir('/sys/class/net'):\n"
      "    read = lambda f: open('/sys/class/net/%s/%s' % (name, f)).read().strip()\n"
      "    try:\n"
      "        address = read('address')\n"
      "    except OSError:\n"
      "        continue\n"
      "    if address.replace(':', '').strip('0'):\n"
      "        found.append((int(read('ifindex')), name, address))\n"
      "for index, name, address in sorted(found):\n"
      "    print(hashlib.sha256(address.upper().encode() + b'\\0').hexdigest())\n"));
  ASSERT_GE(oracle.size(), 3u);
  MachineInfo machine = CollectMachineInfo(*wmi);
  EXPECT_EQ(std::to_string(machine.ram()), oracle[0]);
  EXPECT_EQ(machine.os(), oracle[1]);
  EXPECT_EQ(machine.osVersion(), oracle[2]);
  std::vector<std::string> digests;
  for (const MACAddress &m : CollectMACAddresses(*wmi)) {
    std::string first = m.digest();
    EXPECT_EQ(m.digest(), first);
    MACAddress copy = m;
    EXPECT_EQ(copy.digest(), first);
    digests.push_back(first);
  }
  EXPECT_EQ(digests, std::vector<std::string>(oracle.begin() + 3, oracle.end()));
}

// ---- Processor facts: recorded CPUID answers ---------------------------------------

uint32_t Word(const char *four) {
  uint32_t w;
  memcpy(&w, four, 4);
  return w;
}

// Answers per leaf, handed out in turn (the last one repeats); unknown leaves answer zeros.
struct Recording {
  std::map<uint32_t, std::vector<CPUInfo::Registers>> leaves;
  std::map<uint32_t, size_t> asked;
  uint64_t xcr0 = 0;
  int xcrReads = 0;

  CPUInfo Detect() {
    return CPUInfo(
        [this](uint32_t leaf) -> CPUInfo::Registers {
          auto it = leaves.find(leaf);
          if (it == leaves.end())
            return {0, 0, 0, 0};
          size_t n = asked[leaf]++;
          return it->second[std::min(n, it->second.size() - 1)];
        },
        [this](uint32_t index) {
          EXPECT_EQ(index, 0u);
          xcrReads++;
          return xcr0;
        });
  }
};

// Leaf 0 of a vendor: the highest leaf, then the vendor text in EBX, EDX, ECX.
CPUInfo::Registers Vendor(uint32_t highest, const char *twelve) {
  return {highest, Word(twelve), Word(twelve + 8), Word(twelve + 4)};
}

std::string Report(const CPUInfo &cpu) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  cpu.print(out);
  fclose(out);
  std::string report(text, size);
  free(text);
  return report;
}

TEST(AnalyticsProcessor, HighestLeafZeroGivesOnlyTheVendor) {
  Recording rec;
  rec.leaves[0] = {Vendor(0, "GenuineIntel")};
  rec.leaves[1] = {{0x6E3, 0, 0xFFFFFFFF, 0xFFFFFFFF}};  // never asked
  CPUInfo cpu = rec.Detect();
  EXPECT_EQ(cpu.vendor(), "GenuineIntel");
  EXPECT_EQ(cpu.brand(), "");
  EXPECT_TRUE(cpu.features().empty());
  EXPECT_TRUE(cpu.caches().empty());
  EXPECT_EQ(cpu.l1DataCacheSize(), 0);
  EXPECT_EQ(Report(cpu),
            "Manufacturer ID: GenuineIntel\nCPU Family: 0\nCPU Model: 0\nCPU Stepping: 0\n"
            "No details for L1 Data Cache\nNo details for L1 Instruction Cache\n"
            "No details for L2 Unified Cache\nNo details for L3 Unified Cache\n");
}

TEST(AnalyticsProcessor, IdentificationAndFeatureBits) {
  Recording rec;
  rec.leaves[0] = {Vendor(1, "GenuineIntel")};
  rec.leaves[0x80000000] = {{0x80000001, 0, 0, 0}};  // no brand leaves
  // Extended family and model fields set: they are not used.
  rec.leaves[1] = {{0x01906E3, 0, 1u << 0 | 1u << 10 | 1u << 11 | 1u << 22 | 1u << 31, 1u << 0 | 1u << 10 | 1u << 31}};
  rec.leaves[7] = {{0, 1u << 3 | 1u << 5 | 1u << 8, 0, 0}};  // beyond the highest leaf: not asked
  CPUInfo cpu = rec.Detect();
  EXPECT_EQ(cpu.brand(), "CPU");
  EXPECT_EQ(cpu.family(), 6);
  EXPECT_EQ(cpu.model(), 14);
  EXPECT_EQ(cpu.stepping(), 3);
  EXPECT_EQ(cpu.features(), (std::set<std::string>{"cnxt-id ", "fpu", "movbe ", "pbe", "sse3"}));
  EXPECT_TRUE(cpu.caches().empty());  // highest leaf below 2
  EXPECT_EQ(rec.asked.count(7), 0u);

  // A brand text keeps its blanks, leading and trailing.
  Recording branded;
  branded.leaves[0] = {Vendor(1, "GenuineIntel")};
  branded.leaves[0x80000000] = {{0x80000004, 0, 0, 0}};
  char brand[48] = "   Intel(R) Xeon(R) CPU  ";
  for (uint32_t i = 0; i < 3; i++) {
    CPUInfo::Registers r;
    memcpy(r.data(), brand + 16 * i, 16);
    branded.leaves[0x80000002 + i] = {r};
  }
  EXPECT_EQ(branded.Detect().brand(), "   Intel(R) Xeon(R) CPU  ");
}

TEST(AnalyticsProcessor, SystemStateGatesAVX) {
  struct Case {
    bool osxsave;
    uint64_t xcr0;
    bool kept;
  } cases[] = {{true, 2, false}, {true, 6, true}, {true, 7, true}, {true, 4, false}, {false, 0, true}};
  for (const Case &c : cases) {
    Recording rec;
    rec.leaves[0] = {Vendor(7, "GenuineIntel")};
    uint32_t ecx = 1u << 28 | 1u << 12 | (c.osxsave ? 1u << 27 : 0);
    rec.leaves[1] = {{0x6E3, 0, ecx, 0}};
    rec.leaves[7] = {{0, 1u << 3 | 1u << 5 | 1u << 8, 0, 0}};
    rec.xcr0 = c.xcr0;
    CPUInfo cpu = rec.Detect();
    std::set<std::string> expected = {"bmi1", "bmi2", "fma"};
    if (c.osxsave)
      expected.insert("osxsave");
    if (c.kept)
      expected.insert({"avx", "avx2"});
    EXPECT_EQ(cpu.features(), expected) << "xcr0 " << c.xcr0;
    EXPECT_EQ(rec.xcrReads, c.osxsave ? 1 : 0);
  }
}

TEST(AnalyticsProcessor, DescriptorLeafCaches) {
  // Two rounds of leaf 2; bit 31 marks a register without descriptors; 0xFF and 0 add nothing.
  Recording rec;
  rec.leaves[0] = {Vendor(2, "GenuineIntel")};
  rec.leaves[1] = {{0x6E3, 0, 0, 0}};
  rec.leaves[2] = {{0x0A2C0002, 0x8000002C, 0x000000FF, 0x00300000}, {0x0000FF01, 0, 0x7D, 0x4D}};
  CPUInfo cpu = rec.Detect();
  EXPECT_EQ(rec.asked[2], 2u);
  ASSERT_EQ(cpu.caches().size(), 5u);
  CacheInfo l1d;
  ASSERT_TRUE(cpu.l1DataCache(l1d));  // the first of two L1 data descriptors (0x2C, then 0x0A)
  EXPECT_EQ(l1d.size, 32768);
  EXPECT_EQ(l1d.ways, 8);
  EXPECT_EQ(cpu.caches()[1].size, 8192);
  EXPECT_EQ(cpu.l1InstructionCacheSize(), 32768);
  EXPECT_EQ(cpu.l2CacheSize(), 2048 * 1024);
  CacheInfo l3;
  ASSERT_TRUE(cpu.l3Cache(l3));
  EXPECT_EQ(l3.size, 16384 * 1024);
  EXPECT_EQ(l3.lineSize, 64);
  EXPECT_EQ(l3.ways, 16);
  EXPECT_EQ(l3.linesPerTag, 0);
  EXPECT_EQ(l3.associativity, SetAssociative);

  // Only the code 0xFF: no descriptors.  An AMD processor of model 0 takes this leaf too.
  Recording onlyFF;
  onlyFF.leaves[0] = {Vendor(2, "GenuineIntel")};
  onlyFF.leaves[2] = {{0x00FFFF01, 0, 0x00FF0000, 0xFF}};
  EXPECT_TRUE(onlyFF.Detect().caches().empty());
  Recording amdModel0;
  amdModel0.leaves[0] = {Vendor(2, "AuthenticAMD")};
  amdModel0.leaves[1] = {{0xF03, 0, 0, 0}};
  amdModel0.leaves[2] = {{0x00002C01, 0, 0, 0}};
  amdModel0.leaves[0x80000000] = {{0x80000006, 0, 0, 0}};
  amdModel0.leaves[0x80000006] = {{0, 0, 0x02006140, 0}};
  CPUInfo amd = amdModel0.Detect();
  ASSERT_EQ(amd.caches().size(), 1u);
  EXPECT_EQ(amd.l1DataCacheSize(), 32768);
  EXPECT_EQ(amd.l2CacheSize(), 0);
}

TEST(AnalyticsProcessor, ExtendedLeafCachesAndTheirReport) {
  Recording rec;
  rec.leaves[0] = {Vendor(1, "authenticamd")};  // the vendor compares without case
  rec.leaves[1] = {{0xF11, 0, 0, 0}};
  rec.leaves[0x80000000] = {{0x80000006, 0, 0, 0}};
  rec.leaves[0x80000005] = {{0, 0, 32u << 24 | 8u << 16 | 1u << 8 | 64, 64u << 24 | 0xFFu << 16 | 1u << 8 | 64}};
  rec.leaves[0x80000006] = {{0, 0, 512u << 16 | 0x6u << 12 | 1u << 8 | 64, 0}};
  CPUInfo cpu = rec.Detect();
  EXPECT_EQ(Report(cpu),
            "Manufacturer ID: authenticamd\nCPU Family: 15\nCPU Model: 1\nCPU Stepping: 1\n"
            "L1 Data Cache:\n\t32768 bytes\n\t1 lines per tag\n\t64 bytes per line\n\t8-way set associative\n"
            "L1 Instruction Cache:\n\t65536 bytes\n\t1 lines per tag\n\t64 bytes per line\n\tFully Associative\n"
            "L2 Unified Cache:\n\t524288 bytes\n\t1 lines per tag\n\t64 bytes per line\n\t8-way set associative\n"
            "No details for L3 Unified Cache\n");

  // The L2 associativity codes.
  struct Case {
    uint32_t code;
    int32_t ways;
    CacheAssociativity associativity;
  } cases[] = {{0x0, 0, SetAssociative},  {0x1, 0, DirectMapped}, {0x2, 2, SetAssociative},
               {0x4, 4, SetAssociative},  {0x6, 8, SetAssociative}, {0x8, 16, SetAssociative},
               {0xA, 32, SetAssociative}, {0xB, 48, SetAssociative}, {0xC, 64, SetAssociative},
               {0xD, 96, SetAssociative}, {0xE, 128, SetAssociative}, {0xF, 0, FullyAssociative},
               {0x3, 0, SetAssociative}};
  for (const Case &c : cases) {
    rec.leaves[0x80000006] = {{0, 0, 256u << 16 | c.code << 12 | 64, 0}};
    rec.asked.clear();
    CacheInfo l2;
    ASSERT_TRUE(rec.Detect().l2Cache(l2));
    EXPECT_EQ(l2.size, 256 * 1024);
    EXPECT_EQ(l2.ways, c.ways) << c.code;
    EXPECT_EQ(l2.associativity, c.associativity) << c.code;
  }
  // Direct mapped in the report.
  rec.leaves[0x80000006] = {{0, 0, 256u << 16 | 1u << 12 | 64, 0}};
  EXPECT_NE(Report(rec.Detect()).find("L2 Unified Cache:\n\t262144 bytes\n\t0 lines per tag\n\t64 bytes per line\n"
                                      "\tDirect mapped\n"),
            std::string::npos);
}

// ---- Processor facts: this processor --------------------------------------------------

std::map<std::string, std::string> FirstProcessor() {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line) && !line.empty();) {
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[key] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

std::string Trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b + 1 - a);
}

// A size of the kernel's cache folder ("32K") in bytes, 0 when there is none.
int32_t KernelCacheSize(int level, const char *type) {
  for (int i = 0; i < 16; i++) {
    std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
    std::string lv = ReadWholeFile(dir + "level"), ty = ReadWholeFile(dir + "type");
    if (lv.empty())
      break;
    if (std::stoi(lv) == level && Trim(ty.substr(0, ty.find('\n'))) == type)
      return std::stoi(ReadWholeFile(dir + "size")) * 1024;
  }
  return 0;
}

TEST(AnalyticsProcessor, ThisProcessorAgreesWithTheKernel) {
  const CPUInfo &cpu = CPUInfo::Instance();
  EXPECT_EQ(&cpu, &CPUInfo::Instance());
  std::map<std::string, std::string> kernel = FirstProcessor();
  ASSERT_TRUE(kernel.count("vendor_id") && kernel.count("flags")) << "no /proc/cpuinfo";
  EXPECT_EQ(cpu.vendor(), kernel["vendor_id"]);
  EXPECT_EQ(Trim(cpu.brand()), ProcessorBrandString());
  EXPECT_EQ(cpu.family(), std::min(std::stoi(kernel["cpu family"]), 15));
  EXPECT_EQ(cpu.model(), std::stoi(kernel["model"]) & 15);
  EXPECT_EQ(cpu.stepping(), std::stoi(kernel["stepping"]));

  std::set<std::string> flags;
  std::istringstream words(kernel["flags"]);
  for (std::string w; words >> w;)
    flags.insert(w);
  const std::pair<const char *, const char *> names[] = {
      {"sse3", "pni"},     {"pclmuldq", "pclmulqdq"}, {"sse41", "sse4_1"}, {"sse42", "sse4_2"}, {"ssse3", "ssse3"},
      {"popcnt", "popcnt"}, {"aes", "aes"},           {"avx", "avx"},       {"avx2", "avx2"},     {"fma", "fma"},
      {"bmi1", "bmi1"},    {"bmi2", "bmi2"},          {"f16c", "f16c"},     {"rdrand", "rdrand"}, {"cx16", "cx16"},
  };
  for (const auto &[ours, theirs] : names)
    EXPECT_EQ(cpu.features().count(ours), flags.count(theirs)) << ours << " / " << theirs;

  if (strcasecmp(cpu.vendor().c_str(), "AuthenticAMD") == 0 && cpu.model() != 0) {
    // A virtual machine's kernel may publish no cache folders: compare what it publishes.
    if (int32_t size = KernelCacheSize(1, "Data")) {
      EXPECT_EQ(cpu.l1DataCacheSize(), size);
    }
    if (int32_t size = KernelCacheSize(1, "Instruction")) {
      EXPECT_EQ(cpu.l1InstructionCacheSize(), size);
    }
    if (int32_t size = KernelCacheSize(2, "Unified")) {
      EXPECT_EQ(cpu.l2CacheSize(), size);
    }
  }
}

}  // namespace
