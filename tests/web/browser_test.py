"""The listening page in a real browser, on an insecure origin as on a LAN.

Debian's headless Chromium (through chromium-driver) loads the page from
echoplume.test, a made-up name mapped to loopback (a page from localhost or
127.0.0.1 would be a secure context and hide what breaks on a LAN address),
and plays into the null sink "played" of a private PulseAudio daemon; parec
records that sink's monitor, and the tone it hears is checked for its
frequency, for gaps and for breaks in the sine where packets meet.
echoplumed captures the sink Cap44 or Cap48, each playing a tone of its own.
Run inside a private network namespace:

    browser_test.py BUILD_DIR
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_rig  # noqa: E402

BUILD = None


class ListeningPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = browser_rig.Rig(BUILD)
        cls.rig.start_sound_server()
        cls.rig.start_server()
        cls.browser = cls.rig.start_browser()

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def listen(self, page, rate_code):
        page.choose(rate_code)
        if page.state() != "playing":
            page.click_listen()
        page.wait_for(lambda: page.state() == "playing" and page.stats()["rateCode"] == rate_code,
                      f"playing rate code {rate_code}")

    def test_a_tone_plays_at_its_frequency_without_gaps(self):
        page = browser_rig.Page(self.browser, self.rig.page_address())
        # Each rate, each codec: PCM and Opus at 128 and 20 kbit/s. The page
        # follows the server to its other rate on its own.
        cases = [("Cap44", 44100, 0), ("Cap44", 44100, 2), ("Cap48", 48000, 0), ("Cap48", 48000, 5)]
        for sink, rate, rate_code in cases:
            with self.subTest(sink=sink, rate_code=rate_code):
                if self.rig.input != sink:
                    self.rig.stop_server()
                    self.rig.start_server(sink)
                self.listen(page, rate_code)
                page.wait_for(lambda: page.stats()["sampleRate"] == rate, f"audio at {rate} Hz")
                result = self.rig.hear_tone(browser_rig.TONES[sink])
                self.assertTrue(result.ok, result.describe() + "\n" + self.rig.server_log())
        page.click_listen()
        page.wait_for(lambda: page.state() == "stopped", "stopped")

    def test_b_a_stalled_reader_leaves_the_page_its_audio(self):
        page = browser_rig.Page(self.browser, self.rig.page_address())
        stalled = self.rig.web_clients(2, 0, stall=True)
        self.addCleanup(stalled.stop)
        self.listen(page, 0)
        result = self.rig.hear_tone(self.rig.current_tone())
        self.assertTrue(result.ok, result.describe())
        self.assertTrue(self.rig.wait_for_log("is behind; its oldest audio is dropped"),
                        self.rig.server_log())
        page.click_listen()

    def test_c_the_eleventh_browser_is_told_why(self):
        others = self.rig.web_clients(10, 2)
        self.addCleanup(others.stop)
        page = browser_rig.Page(self.browser, self.rig.page_address())
        page.click_listen()
        page.wait_for(lambda: page.state() == "refused", "a refusal",
                      lambda: others.output() + self.rig.server_log())
        self.assertIn("10 browsers are listening", page.status_text())

    def test_d_the_page_reconnects_when_the_server_comes_back(self):
        page = browser_rig.Page(self.browser, self.rig.page_address())
        self.listen(page, 2)
        self.rig.stop_server()
        page.wait_for(lambda: page.state() == "reconnecting", "reconnecting")
        self.rig.start_server()
        page.wait_for(lambda: page.state() == "playing", "playing again", timeout=30)
        result = self.rig.hear_tone(self.rig.current_tone())
        self.assertTrue(result.ok, result.describe())


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main(verbosity=2)
